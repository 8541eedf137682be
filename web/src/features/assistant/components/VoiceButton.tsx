// The composer's microphone: records a voice message with a running mm:ss timer;
// the stop button discards it, send stores it and asks the assistant to listen.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { useChatPanel } from './panel-context';
import { currentVault, formatVoiceLength, prepareVoiceTurn, showVoiceError, VoiceRecorder } from '../chat-panel/voice';

export function VoiceButton({ disabled }: { disabled: boolean }) {
  const turns = useChatPanel();
  const t = useT();
  const recorder = useRef(new VoiceRecorder());
  const [recording, setRecording] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    if (!recording) return;
    const id = setInterval(() => setElapsed(recorder.current.elapsed()), 250);
    return () => clearInterval(id);
  }, [recording]);
  useEffect(() => () => recorder.current.discard(), []);

  const start = async () => {
    const error = await recorder.current.start();
    if (error) {
      showVoiceError(error);
      return;
    }
    setElapsed(0);
    setRecording(true);
  };
  const discard = () => {
    recorder.current.discard();
    setRecording(false);
  };
  const send = async () => {
    const rec = await recorder.current.finish();
    setRecording(false);
    const vault = currentVault();
    if (!rec || !vault) return;
    await turns.sendChatMessage('', await prepareVoiceTurn(vault, rec));
  };

  if (!recording) {
    return (
      <button className="composer__voice" id="chat-voice" title={t('chat.voice_record')} aria-label={t('chat.voice_record')} disabled={disabled} onClick={() => void start()}>
        <Icon name="audio" size={16} />
      </button>
    );
  }
  return (
    <div className="voice-bar" id="chat-voice-bar">
      <span className="voice-bar__dot" aria-hidden="true" />
      <span className="voice-bar__time" id="chat-voice-time">{formatVoiceLength(elapsed, true)}</span>
      <span className="voice-bar__space" />
      <button className="btn btn--ghost" id="chat-voice-discard" title={t('chat.voice_discard')} onClick={discard}>
        <Icon name="close" size={14} />
      </button>
      <button className="btn btn--primary" id="chat-voice-send" disabled={disabled} onClick={() => void send()}>
        {t('chat.voice_send')}
      </button>
    </div>
  );
}
