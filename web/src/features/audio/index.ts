// The audio engine: its editor tab and the detached audio window.
import { createElement } from 'react';
import { AUDIO_ENGINE, registerSlot, registerSurface } from '../../workbench';
import { EmptyState } from '../../ui';
import { t } from '../../platform/i18n';

const AudioEngine = () => createElement(EmptyState, { icon: 'audio', title: t('audio.empty_title'), body: t('audio.empty_body') });
registerSurface(AUDIO_ENGINE, AudioEngine);
registerSlot('detached:audio', () => createElement('div', { className: 'detached', id: 'detached-audio' }, createElement(AudioEngine)));
