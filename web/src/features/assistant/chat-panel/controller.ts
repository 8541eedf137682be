// The turn controller of the chat panel: send a message, run the orchestrated turn,
// reveal the answer, record the run in the Dodi, save the conversation, and settle
// confirmations (also after a restart).
import { vaultAbsolute, vaultRoot } from '../../../base/paths';
import { generateChatSessionId, generateOrchestrationRunId, RecoverableChatTaskError, type CloudSettings, type StreamFrame } from '../../../platform/cloud';
import { useFoundryStore } from '../../../platform/foundry';
import { getCurrentLocale, t } from '../../../platform/i18n';
import { effectiveSystemPrompt as statedSystemPrompt, engine, loadEngine, memoryPersona, service, useAppStore, vaultManifest } from '../../../workbench';
import { buildChatPayload } from '../chat/request';
import { retrieveMemory } from '../chat/memory';
import { effectiveSystemPrompt, historyWithheld } from '../chat/private-inputs';
import { deriveConversationInputPolicy, isChatMode, useChatSelectionStore } from '../chat/models';
import type { MemoryMode } from '../chat/memory';
import { generateContextSessionId } from '../context/identity';
import { adoptPendingRun, clearPendingRun, clearPendingRunsForChat, loadPendingRun, loadPendingRunForChat, savePendingRun, upsertFlowPresentationRecord } from '../flow/records';
import { acknowledgeLocallyCommittedFailedChatTask, resumePendingChatTask, resumePendingChatTitleWatches } from '../recovery/resume';
import { ChatTaskServicePersistence, deleteContinuityRecord, forgetChatRun } from '../recovery/records';
import { continuityAllowlist, continuityBasePayload, continuityResumeStart, parseContinuityRecord, type ContinuityRecord } from '../recovery/continuity';
import { parseContextContinuityPlan, type ContextContinuityPlan } from '../records/decision';
import { atlasStore } from '../history/atlas-port';
import { applyAtlasPayloadFields } from '../context/atlas';
import type { HandlerEnv } from '../handlers/environment';
import type { ProducedArtifact } from '../handlers/artifact';
import { compileLocalChatTitle } from '../history/titles';
import { chatBindingOnLoad, duplicateChat, historyDir, listChats, loadChatText, saveChat, setChatBinding, setChatTitle, wasRenamedThisSession } from '../history/store';
import { qualifySemanticChatTitle } from '../history/titles';
import { frontmatterValue, parseMessages, splitFrontmatter, unquoteTitle } from '../history/format';
import type { ChatMessage } from '../history/format';
import { decide, type ConfirmOption } from '../loop/confirmation';
import { argumentsFingerprint } from '../handlers/contract';
import { makeVaultContextEnricher } from '../handlers/enricher';
import type { LoopOutcome, PausedState } from '../loop/loop';
import { approveAfterRestart } from '../loop/restart';
import { runConduitTurn, type ConduitTurnOptions } from '../loop/turn';
import type { NarrativeAction } from '../records/markers';
import { formatNarrativeAction, flowStepRecordOf, type StepLine } from '../steps/lines';
import { draftKey, isLiveConversationTurn, useChatStore, type PanelMessage, type ProjectBinding } from './store';
import { epochAfterChange, historyForTurn, projectTurnOf, scopeSnapshotOf } from './project';
import { assemblePickedContext, composeUserMessage } from './context';
import { VOICE_PROMPT, type VoiceTurn } from './voice';
import { activeAtlasOnOpen, afterAtlasTurn, atlasTurnWiring, prepareAtlasTurn, resumeAtlasOnOpen, type AtlasTurn } from './atlas';
import { mergeTurnCitations } from './answer-results';
import { awaitContinuityDecision, panelContinuityHost } from './continuity';
import { appendContextStep, withActiveIndexAction, withoutShownOnlyActions } from './context-steps';
import { revealInto, type Reveal } from './reveal';
import { contextIndexActivity, errorFrameText, statusFramePatch, thinkingFramePatch } from './frames';
import { buildLocalCapabilityHandlers } from '../handlers/handlers';
import { isHtmlArtifactPath } from '../html/artifact';
import { runHtmlArtifactQualityGate } from '../html/gate';
import { htmlArtifactPostCommit, repairBudget } from '../html/post-commit';
import { upsertHtmlArtifactMetadata } from '../html/ledger';
import type { ProducedOutput } from '../records/produced-output';

import { vaultFs } from '../../../platform/vault/vault-files';
const CHAT_TURN_ID = 'chat.turn';


const cloudSettings = (): CloudSettings & { apiKey: string; serverUrl: string; [k: string]: unknown } => {
  const s = useAppStore.getState().settings;
  return { ...engine('credentials').cloudAccess(), outputLanguage: s.outputLanguage };
};

export function toHistoryMessages(messages: readonly PanelMessage[]): ChatMessage[] {
  return messages
    .filter((m) => !m.isStreaming)
    .map((m) => ({
      id: m.id,
      role: m.role,
      content: m.content,
      reasoning: m.thinkingContent,
      // One line of its own in the file: no line breaks, no comment end.
      routed: m.statusPhases?.filter((p) => p.phase === 'routing' && p.content).pop()?.content.replace(/-->|[\r\n]+/g, ' ').trim() || undefined,
      narrativeActions: withoutShownOnlyActions(m.narrativeActions),
      artifacts: m.artifacts,
      citations: m.providerCitations,
      pendingDecision: m.pendingDecision,
    }));
}

export function fromHistoryMessages(messages: readonly ChatMessage[]): PanelMessage[] {
  return messages.map((m) => ({
    id: m.id,
    role: m.role,
    content: m.content,
    thinkingContent: m.reasoning,
    // A routing label kept in the file shows as the answer's routing phase.
    statusPhases: m.routed ? [{ phase: 'routing', content: m.routed, timestamp: 0 }] : undefined,
    narrativeActions: m.narrativeActions,
    artifacts: m.artifacts,
    providerCitations: m.citations,
    pendingDecision: m.pendingDecision,
  }));
}

export function inputPolicy(messages: readonly PanelMessage[]) {
  return deriveConversationInputPolicy(
    messages.map((m) => ({
      isStreaming: m.isStreaming,
      confirmation: m.pendingConfirm ? { settled: m.pendingConfirm.settled !== null } : null,
      pendingDecision: m.pendingDecision,
    })),
  );
}

// The Vault whose file the open conversation was last read from or saved to.
let conversationHome: { filename: string; vault: string } | null = null;

function noteConversationHome(vault: string, filename: string | null): void {
  conversationHome = filename ? { filename, vault: vaultRoot(vault) } : null;
}

// Whether a message may go into the open conversation in this Vault: its file (when it
// has one) must be this Vault's. After a Vault switch the panel still shows the
// conversation of the Vault before, whose file this Vault does not hold.
async function conversationInVault(vault: string, filename: string | null): Promise<boolean> {
  if (filename === null) return true;
  if (conversationHome?.filename === filename) return conversationHome.vault === vaultRoot(vault);
  return vaultFs.exists(`${vaultRoot(vault)}/${chatRelPath(filename)}`).catch(() => false);
}

async function saveCurrent(vault: string): Promise<void> {
  const s = useChatStore.getState();
  const filename = await saveChat(vault, {
    messages: toHistoryMessages(s.messages),
    filename: s.currentChatFilename,
    title: s.currentChatTitle,
    mode: s.currentMode,
    preferredSessionId: s.contextSessionId ?? undefined,
    binding: s.projectBinding,
  });
  if (filename && filename !== s.currentChatFilename) useChatStore.getState().setCurrent(filename, s.currentChatTitle, s.contextSessionId);
  if (filename && useChatStore.getState().currentChatFilename === filename) noteConversationHome(vault, filename);
  useChatStore.getState().setHistoryList(await listChats(vault));
}

// The conversation a turn started in: it writes there, whatever the panel shows when it ends.
interface TurnHome {
  filename: string | null;
  title: string;
  sessionId: string | null;
  mode: string;
  binding: ProjectBinding;
}

function homeOfCurrent(filename: string | null = useChatStore.getState().currentChatFilename): TurnHome {
  const s = useChatStore.getState();
  return { filename, title: s.currentChatTitle, sessionId: s.contextSessionId, mode: s.currentMode, binding: s.projectBinding };
}

const sameBinding = (a: ProjectBinding, b: ProjectBinding) => a.scope === b.scope && a.ids.join('\n') === b.ids.join('\n');

// The turn's messages: those shown while the panel shows its conversation, else its live copy.
function turnMessages(vault: string, home: TurnHome, assistantId: string): PanelMessage[] | null {
  const s = useChatStore.getState();
  if (isLiveConversationTurn(s.messages, s.currentChatFilename, home.filename, assistantId)) return s.messages;
  return home.filename ? s.getActiveConversationTurn(draftKey(vault, home.filename)) : null;
}

async function saveTurn(vault: string, home: TurnHome, assistantId: string): Promise<void> {
  const s = useChatStore.getState();
  if (isLiveConversationTurn(s.messages, s.currentChatFilename, home.filename, assistantId)) return saveCurrent(vault);
  const messages = turnMessages(vault, home, assistantId);
  if (!messages || !home.filename) return;
  await saveChat(vault, {
    messages: toHistoryMessages(messages),
    filename: home.filename,
    title: home.title,
    mode: home.mode,
    preferredSessionId: home.sessionId ?? undefined,
  });
  useChatStore.getState().setHistoryList(await listChats(vault));
}

function chatRelPath(filename: string | null): string | null {
  return filename ? `SARVOKETRA/history/${filename}` : null;
}

function flow(vault: string, runId: string, title: string, patch: Parameters<typeof upsertFlowPresentationRecord>[1]['patch']): void {
  void upsertFlowPresentationRecord(vault, { run_id: runId, capability_name: CHAT_TURN_ID, title, patch }).catch(() => undefined);
}

function narrativeFrom(line: StepLine, offset: number, index: number): NarrativeAction {
  const record = flowStepRecordOf(line);
  return {
    id: `narrative_${offset}_${index}`,
    semantic: { kind: line.kind, count: line.count, name: line.name, dropped: line.dropped, onDevice: line.onDevice, refs: line.refs, scope: line.scope },
    status: record.status,
    detail: record.status === 'error' ? line.detail ?? t('chat.step_failed_hint') : undefined,
    afterContent: offset,
  } as NarrativeAction;
}

const OUTCOME_TEXT: Partial<Record<LoopOutcome['kind'], string>> = {
  budget_exhausted: 'chat.step_budget_out',
  sovereignty_blocked: 'chat.sovereignty_protected',
  capability_failed: 'chat.capability_failed_no_retry',
};
const COMPLETION: Record<string, 'completed' | 'budget_exhausted' | 'sovereignty_blocked' | 'failed' | 'cancelled'> = {
  completed: 'completed',
  budget_exhausted: 'budget_exhausted',
  sovereignty_blocked: 'sovereignty_blocked',
  capability_failed: 'failed',
};

const TURN_PREFIX = /^\[chat\.turn\]\s*/;
const reasonOf = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(TURN_PREFIX, '');

// The answer a failed turn leaves. A turn the service can still settle keeps what it
// delivered when the service asked for that; otherwise it says whether the failure is
// verified (its result acknowledged once saved), held by the service for a later
// recovery, or not recoverable. Any other failure shows its message.
export function turnFailure(e: unknown, delivered: string): { content: string; acknowledge: string | null } {
  if (e instanceof RecoverableChatTaskError) {
    if (e.preserveDeliveredText && delivered.trim() !== '') return { content: delivered, acknowledge: null };
    if (e.terminalResultVerified) return { content: t('chat.response_terminal_failed', { reason: reasonOf(e) }), acknowledge: e.taskId };
    if (e.resultRef) {
      const detail = e.cause !== undefined ? reasonOf(e.cause) : e.resultRef;
      return { content: t('chat.response_terminal_recovery_pending', { reason: reasonOf(e), detail }), acknowledge: null };
    }
    return { content: t('chat.response_recovery_failed'), acknowledge: null };
  }
  const message = e instanceof Error ? e.message : String(e ?? '');
  return { content: `${t('chat.error_prefix')}${message || 'Unknown error'}`, acknowledge: null };
}

const MEMORY_INDICATOR_MS = 7000;

// What recall brought into this turn, shown for a few seconds above the composer.
export function memoryIndicatorText(memory: { memoryContext: string; boundaryEmpty?: boolean }): string | null {
  if (memory.boundaryEmpty) return `${t('shell.chat_boundary_empty')} · ${t('shell.chat_boundary_empty_hint')}`;
  if (memory.memoryContext.trim() === '') return null;
  const crystals = memory.memoryContext.split('[Crystal:').length - 1;
  return crystals > 0 ? t('chat.memory_loaded_crystals', { count: crystals }) : t('chat.memory_loaded_context');
}

function showMemoryIndicator(memory: { memoryContext: string; boundaryEmpty?: boolean }): void {
  const text = memoryIndicatorText(memory);
  if (!text) return;
  useChatStore.getState().setIndicator(text);
  setTimeout(() => {
    if (useChatStore.getState().memoryIndicator === text) useChatStore.getState().setIndicator(null);
  }, MEMORY_INDICATOR_MS);
}

// One chat panel's turns: the loops paused in this session (they resume in place), the
// turn that runs now, whether the running conversation already has its delivered title, and
// the message being edited. Each panel makes its own; nothing of it lives in the module.
export function createChatPanelController() {
  const liveRuns = new Map<string, { options: ConduitTurnOptions; assistantId: string; filename: string | null }>();
  // The stop of each running turn, by its answer's message id: the stop button stops the
  // turn of the conversation shown, never one running in another conversation.
  const turnAborts = new Map<string, AbortController>();
  let titleDelivered = false;
  let editing: string | null = null;

  // Runs (or resumes) a turn into the assistant message and settles it.
  async function runIntoMessage(vault: string, runId: string, options: ConduitTurnOptions, assistantId: string, home: TurnHome): Promise<void> {
    const store = useChatStore.getState;
    const title = home.title;
    const liveKey = home.filename ? draftKey(vault, home.filename) : null;
    if (liveKey && isLiveConversationTurn(store().messages, store().currentChatFilename, home.filename, assistantId)) {
      store().setActiveConversationTurn(liveKey, store().messages);
    }
    const controller = new AbortController();
    turnAborts.set(assistantId, controller);
    const steps: StepLine[] = [];
    const artifacts: ProducedArtifact[] = [];
    const htmlRepairs = repairBudget(false);
    // The text of a later step starts a new paragraph.
    let newStep = false;
    const reveal = revealInto(assistantId);
    const opts: ConduitTurnOptions = {
      ...options,
      signal: controller.signal,
      onTurnResult: (result, step) => {
        mergeTurnCitations(assistantId, result);
        options.onTurnResult?.(result, step);
      },
      // Each step's text is anchored where it starts, so its canonical text can replace it.
      beginStepText: () => {
        const paragraph = newStep;
        newStep = false;
        return reveal.span(paragraph);
      },
      onStep: (raw) => {
        // A project turn's steps say so; "previous" once the user moved the conversation meanwhile.
        const bound = options.env.scopeSource?.boundProjectId;
        const s = store();
        const moved = s.currentChatFilename === home.filename && !sameBinding(s.projectBinding, home.binding);
        const line: StepLine = bound ? { ...raw, scope: moved ? 'previous_project' : 'current_project' } : raw;
        steps.push(line);
        const offset = reveal.length;
        store().updateMessage(assistantId, (m) => ({ narrativeActions: [...(m.narrativeActions ?? []), narrativeFrom(line, offset, steps.length - 1)] }));
        // The Dodi activity: the step's label, then its project scope and on-device marks.
        const { label, meta } = formatNarrativeAction({ id: 'x', semantic: line as NarrativeAction['semantic'], status: 'success', afterContent: 0 }, t);
        flow(vault, runId, title, { current_activity: meta ? `${label} · ${meta}` : label, steps: steps.map(flowStepRecordOf), orchestration_state: 'active' });
      },
      onArtifact: async (a) => {
        artifacts.push(a);
        if (a.path && isHtmlArtifactPath(a.path) && a.operation !== '') {
          const root = vaultRoot(vault);
          const earlier = store()
            .messages.flatMap((m) => m.artifacts ?? [])
            .filter((x) => x.path === a.path)
            .pop();
          const show = (out: ProducedOutput) => {
            store().updateMessage(assistantId, (m) => {
              const list = m.artifacts ?? [];
              return { artifacts: list.some((x) => x.path === out.path) ? list.map((x) => (x.path === out.path ? out : x)) : [...list, out] };
            });
            const shown = store().findMessage(assistantId)?.artifacts ?? [];
            flow(vault, runId, title, { artifacts: shown });
          };
          return htmlArtifactPostCommit({
            path: a.path,
            operation: a.operation === 'patch_existing' ? 'patch' : 'write',
            content: a.content,
            revision: a.revision,
            earlier,
            budget: htmlRepairs,
            readText: (p) => vaultFs.readTextFile(`${root}/${p}`),
            runGate: (source, signal) => runHtmlArtifactQualityGate(source, { signal }),
            show,
            store: (patch) => upsertHtmlArtifactMetadata(root, a.path, patch),
            signal: controller.signal,
          });
        }
        if (a.autoReveal && a.path) {
          const abs = vaultAbsolute(vault, a.path);
          useAppStore.getState().openFile(abs);
        }
        if (a.pushCard) {
          store().updateMessage(assistantId, (m) =>
            (m.artifacts ?? []).some((x) => x.path === a.path)
              ? {}
              : { artifacts: [...(m.artifacts ?? []), { kind: a.kind === 'other' ? 'document' : (a.kind as 'document'), label: a.path.split('/').pop() ?? a.path, path: a.path }] },
          );
        }
      },
      onFrame: (frame) => {
        switch (frame.type) {
          case 'title_ready':
            if (typeof frame.title === 'string') void applyStreamedTitle(vault, home, assistantId, frame.title);
            break;
          case 'status':
            store().updateMessage(assistantId, (m) => statusFramePatch(m, frame));
            break;
          case 'thinking':
            store().updateMessage(assistantId, (m) => thinkingFramePatch(m, frame));
            break;
          case 'error': {
            const notice = errorFrameText(frame);
            if (notice) reveal.push(notice, false);
            break;
          }
          case 'context_index_progress':
            flow(vault, runId, title, { current_activity: contextIndexActivity(frame, t('chat.context_index_progress')) });
            break;
        }
      },
      onOrchestrationStep: (step) => {
        newStep = true;
        flow(vault, runId, title, { orchestration_state: 'active', orchestration_step: step });
      },
    };
    let outcome: LoopOutcome | null = null;
    // A failure the service verified and holds: acknowledged once the answer saying so is saved.
    let acknowledge: string | null = null;
    // A stop shows at once what arrived.
    controller.signal.addEventListener('abort', () => reveal.flush());
    try {
      outcome = await runConduitTurn(opts);
      await reveal.finish();
    } catch (e) {
      reveal.flush();
      const aborted = controller.signal.aborted || (e instanceof Error && e.name === 'AbortError');
      const failure = aborted ? null : turnFailure(e, store().findMessage(assistantId)?.content ?? '');
      if (failure?.acknowledge) acknowledge = failure.acknowledge;
      const stopped = t('chat.stopped_marker');
      store().updateMessage(assistantId, (m) => ({ content: failure ? failure.content : m.content ? `${m.content}\n\n${stopped}` : stopped, isStreaming: false }));
      flow(vault, runId, title, { completion_kind: aborted ? 'cancelled' : 'failed', current_activity: null });
    } finally {
      if (turnAborts.get(assistantId) === controller) turnAborts.delete(assistantId);
    }
    if (outcome) {
      if (outcome.kind === 'paused') {
        const paused = outcome.paused;
        const filename = home.filename;
        await savePendingRun(vault, {
          run_id: runId,
          // Kept by its Vault path, as a conversation looks its waiting run up when it opens.
          chat_filename: chatRelPath(filename),
          step_n: paused.step_n,
          settled: paused.settled as never,
          carried: paused.carried as never,
          remaining: paused.remaining as never,
          awaiting: paused.awaiting as never,
          finalize_without_tools: paused.finalize_without_tools,
          // The boundary the turn ran in: an approval after a restart stays inside it.
          scope_snapshot: options.env.scopeSource?.boundProjectId ? { boundProjectId: options.env.scopeSource.boundProjectId, memberAbsPaths: options.env.scopeSource.memberAbsPaths } : null,
          created_at: new Date().toISOString(),
        });
        liveRuns.set(runId, { options, assistantId, filename });
        let replaced: number | null = null;
        if (paused.awaiting.arguments.operation === 'replace_existing' && typeof paused.awaiting.arguments.path === 'string') {
          const path = vaultAbsolute(vault, paused.awaiting.arguments.path);
          replaced = await vaultFs.readTextFile(path).then((x) => [...x].length, () => null);
        }
        store().updateMessage(assistantId, {
          isStreaming: false,
          pendingConfirm: { run_id: runId, step_n: paused.step_n, settled: null, replacedChars: replaced, awaiting: paused.awaiting },
        });
        flow(vault, runId, title, { current_activity: t('shell.flow_waiting'), orchestration_state: 'waiting_confirmation', orchestration_step: paused.step_n, steps: steps.map(flowStepRecordOf) });
      } else {
        const extra = OUTCOME_TEXT[outcome.kind];
        let content = store().findMessage(assistantId)?.content ?? '';
        if (outcome.kind === 'completed' && outcome.host_completion === 'declined_content' && outcome.response_text && !content.endsWith(outcome.response_text)) {
          content = content ? `${content}\n\n${outcome.response_text}` : outcome.response_text;
        }
        if (extra) content = content ? `${content}\n\n${t(extra)}` : t(extra);
        store().updateMessage(assistantId, { content, isStreaming: false });
        if (outcome.kind === 'completed' && store().memoryIndicator === t('chat.configure_api_key_first')) store().setIndicator(null);
        const summary = extra ? t(extra) : artifacts.length > 0 ? t('shell.flow_artifacts_ready', { count: artifacts.length }) : t('shell.flow_chat_complete');
        flow(vault, runId, title, {
          completion_kind: outcome.kind === 'completed' && outcome.host_completion === 'cancelled' ? 'cancelled' : COMPLETION[outcome.kind],
          result_summary: summary,
          current_activity: null,
          steps: steps.map(flowStepRecordOf),
          orchestration_step: 'steps' in outcome ? outcome.steps : null,
        });
      }
    }
    const saved = await saveTurn(vault, home, assistantId).then(
      () => true,
      (e) => {
        console.warn('[Chat] save failed:', e);
        return false;
      },
    );
    if (saved && acknowledge) {
      const taskId = acknowledge;
      void acknowledgeLocallyCommittedFailedChatTask(options.settings, taskId)
        .then((done) => done || console.warn('[Chat] the failed result stays with the service for a later attempt:', taskId))
        .catch((e) => console.warn('[Chat] acknowledging the failed result failed:', e));
    }
    if (liveKey) store().clearActiveConversationTurn(liveKey);
    if (home.filename) void adoptPendingRun(vault, runId, chatRelPath(home.filename)!);
  }

  // The options of a turn run into an answer: the handlers with the conversation's
  // index, the continuity decision on the answer's card, the Vault's environment.
  function conduitTurnOptions(o: {
    vault: string;
    settings: ReturnType<typeof cloudSettings>;
    runId: string;
    assistantId: string;
    payload: Record<string, unknown>;
    atlas: AtlasTurn;
    scopeSource?: HandlerEnv['scopeSource'];
    turnOptions: ConduitTurnOptions['turnOptions'];
  }) {
    const { vault, settings, assistantId, payload, atlas } = o;
    const env: HandlerEnv = {
      vaultPath: vault,
      settings,
      scopeSource: o.scopeSource ?? null,
      reconcileVaultMutation: () => undefined,
      documentExport: (args, where) => {
        const run = service('document-export');
        if (!run) throw new Error('Document export is not available in this window.');
        return run(args, where);
      },
    };
    const atlasWiring = atlasTurnWiring(atlas, env, buildLocalCapabilityHandlers(env), settings, {
      // Each condensed context a turn delivered shows once; a settled answer is saved again with it.
      onDistilled: () => {
        if (appendContextStep(assistantId, 'distilled')) void saveCurrent(vault).catch(() => undefined);
      },
    });
    const options: ConduitTurnOptions = {
      settings,
      capabilities: useFoundryStore.getState().manifest.capabilities,
      env,
      localHandlers: atlasWiring.handlers,
      capabilityAvailable: atlasWiring.capabilityAvailable,
      onTurnResult: (result, step) => atlasWiring.onTurnResult(result, step, payload.stable_event_id as string),
      onContextContinuityDecision: (plan) => awaitContinuityDecision(assistantId, plan, panelContinuityHost(assistantId, atlas.handle), turnAborts.get(assistantId)?.signal),
      onContextStateExpired: async () => {
        await atlasWiring.expireLegacy(payload);
        appendContextStep(assistantId, 'refreshed', true);
      },
      run_id: o.runId,
      basePayload: () => payload as never,
      isPrivatePath: engine('private-domain').isSanctumPath,
      turnOptions: o.turnOptions,
    };
    return { options, atlasWiring };
  }

  // A voice message sends its recording with a fixed request instead of the text (no
  // picked context, no memory, no narration).
  async function sendChatMessage(text: string, voice?: VoiceTurn): Promise<void> {
    const ws = useAppStore.getState();
    const store = useChatStore.getState;
    const vault = ws.vaultPath;
    const trimmed = voice ? VOICE_PROMPT : text.trim();
    if (!trimmed || !vault) return;
    const policy = inputPolicy(store().messages);
    if (!policy.canSend) {
      store().setIndicator(t(policy.draftDisposition === 'held_for_confirmation' ? 'chat.draft_held_for_confirmation' : 'chat.draft_held_for_response'));
      return;
    }
    const settings = cloudSettings();
    if (!settings.apiKey) {
      store().setIndicator(t('chat.configure_api_key_first'));
      return;
    }
    const heldKey = draftKey(vault, store().currentChatFilename);
    if (!voice) store().setDraft(heldKey, '');
    if (!engine('private-domain').isSanctumSetReady()) await engine('private-domain').initSanctumSet(vault);
    if (useAppStore.getState().vaultPath !== vault) return;

    // A conversation saved in a private folder sends nothing, not even this message;
    // the message goes back into the composer unless something was typed meanwhile.
    if (await historyWithheld(vault, chatRelPath(store().currentChatFilename))) {
      store().setIndicator(t('chat.history_private_refused'));
      if (!voice && !store().drafts[heldKey]) store().setDraft(heldKey, text);
      return;
    }
    if (useAppStore.getState().vaultPath !== vault) return;
    // A conversation of another Vault takes no message here; it goes back into the composer.
    if (!(await conversationInVault(vault, store().currentChatFilename))) {
      store().setIndicator(t('chat.conversation_other_vault'));
      if (!voice && !store().drafts[heldKey]) store().setDraft(heldKey, text);
      return;
    }
    if (useAppStore.getState().vaultPath !== vault) return;

    dropEditedTail();
    const isNew = store().currentChatFilename === null;
    if (isNew) store().setCurrent(null, compileLocalChatTitle(voice ? voice.display : trimmed), generateContextSessionId());
    const sessionId = generateChatSessionId();
    titleDelivered = false;
    const earlier = store().messages.filter((m) => !m.isStreaming).map((m) => ({ role: m.role, content: m.content }));
    const selection = { model: useChatSelectionStore.getState().model, effort: useChatSelectionStore.getState().effort };
    const items = voice ? [] : store().selectedItems;
    const picked = await assemblePickedContext(items, selection.model, vault);
    const display = voice ? voice.display : composeUserMessage(trimmed, items, picked.sentPaths, vault, picked.unsent, picked.stored);
    const userId = store().addMessage({ role: 'user', content: display });
    if (!voice) store().clearSelectedItems();
    try {
      await saveCurrent(vault);
    } catch (e) {
      // Nothing was sent: the message leaves the list and goes back into the composer.
      console.warn('[Chat] conversation not saved, message not sent:', e instanceof Error ? e.message : String(e));
      store().replaceMessages(store().messages.filter((m) => m.id !== userId));
      const key = draftKey(vault, store().currentChatFilename);
      if (!voice && !store().drafts[key]) store().setDraft(key, text);
      store().setIndicator(t('chat.send_not_saved', { error: e instanceof Error ? e.message : String(e) }));
      return;
    }
    const home = homeOfCurrent();
    const { filename, title } = home;
    // A project-only conversation: the project's boundary, once for the whole turn.
    const projectTurn = voice ? null : await projectTurnOf(vault, home.binding);
    const history = historyForTurn(earlier, home.binding, projectTurn);

    const bundle = memoryPersona();
    const memoryMode = (['always', 'smart', 'off'].includes(bundle.memoryMode) ? bundle.memoryMode : 'smart') as MemoryMode;
    const memory = voice ? { memoryContext: '', memoryPaths: [] } : await retrieveMemory(settings, vault, trimmed, memoryMode, projectTurn ? { memberPaths: projectTurn.memberAbsPaths } : null);
    showMemoryIndicator(memory);
    const mode = voice ? 'omni' : isChatMode(store().currentMode) ? store().currentMode : 'auto';
    // The active persona; none while a persona change is unsettled or while its file lies in a private folder.
    const persona = statedSystemPrompt(bundle) === bundle.systemPrompt
      ? await effectiveSystemPrompt(vault, bundle.activePrompt, bundle.systemPrompt)
      : { prompt: '', withheld: false };
    if (persona.withheld) store().setIndicator(t('chat.persona_private_withheld'));
    // The HTML method goes with a conversation that already made a page, or a picked HTML file.
    const htmlFlags = {
      activeArtifact: store().messages.some((m) => (m.artifacts ?? []).some((a) => isHtmlArtifactPath(a.path))),
      explicitHtmlSource: items.some((i) => isHtmlArtifactPath(i.path)),
    };
    const payload = buildChatPayload({
      message: trimmed,
      mode: mode as never,
      history,
      outputLanguage: ws.settings.outputLanguage,
      memoryContext: memory.memoryContext,
      memoryPaths: memory.memoryPaths,
      personaPrompt: persona.prompt,
      // The soul profile of the Vault, framed for the output language.
      soulProfile: (await loadEngine('soul')).getIsotopeInjection(vault, { outputLanguage: ws.settings.outputLanguage }),
      scope: projectTurn ? projectTurn.scope : { kind: 'vault', manifest: vaultManifest() },
      toolAccess: true,
      narrate: !voice,
      selection,
      context: picked.context,
      files: voice ? [voice.file] : picked.files,
      htmlFlags,
    });
    if (filename) await clearPendingRunsForChat(vault, chatRelPath(filename)!);

    // The conversation's long-term index: extended first when chosen and behind, its fields in the request.
    const atlas = await prepareAtlasTurn(vault, filename, settings, payload as unknown as Record<string, unknown>);
    if (atlas.failure !== null) {
      console.warn('[Atlas] context verification failed:', atlas.failure);
      store().addMessage({ role: 'assistant', content: t('chat.context_verification_failed') });
      await saveCurrent(vault);
      return;
    }
    applyAtlasPayloadFields(payload as unknown as Record<string, unknown>, atlas.fields);

    const assistantId = store().addMessage({
      role: 'assistant',
      content: '',
      isStreaming: true,
      currentPhase: voice ? 'processing_voice' : 'thinking',
      ...(htmlFlags.activeArtifact || htmlFlags.explicitHtmlSource ? { htmlArtifactProgress: { schema: 1 as const, stage: 'preparing' as const } } : {}),
    });
    const runId = generateOrchestrationRunId();
    await upsertFlowPresentationRecord(vault, {
      run_id: runId,
      capability_name: CHAT_TURN_ID,
      title,
      patch: {
        current_activity: t('shell.flow_chat_preparing'),
        chat_filename: chatRelPath(filename),
        uses_project_boundary_snapshot: projectTurn !== null,
        orchestration_state: 'active',
        orchestration_step: 0,
      },
    }).catch(() => undefined);
    const { options, atlasWiring } = conduitTurnOptions({
      vault,
      settings,
      runId,
      assistantId,
      payload: payload as unknown as Record<string, unknown>,
      atlas,
      scopeSource: scopeSnapshotOf(projectTurn),
      // What a later start needs to finish this turn if the window goes away.
      turnOptions: () => ({
        pushEnabled: false,
        locale: getCurrentLocale(),
        sessionId: isNew && !titleDelivered ? sessionId : undefined,
        onPersistedTitleReady: applyDeliveredTitle,
        persistUserMessage: trimmed,
        persistDisplayContent: voice ? display : trimmed,
        persistChatFilename: filename ?? undefined,
        persistVaultPath: vault,
      }),
    });
    await runIntoMessage(vault, runId, options, assistantId, home);
    // The base index follows the saved conversation; the background maintenance extends it.
    void atlasWiring.settled().then(() => afterAtlasTurn(vault, filename, settings, payload as unknown as Record<string, unknown>));
  }

  // Stops the turn (or turns) of the conversation shown.
  function stopCurrentTurn(): void {
    for (const m of useChatStore.getState().messages) if (m.isStreaming) turnAborts.get(m.id)?.abort();
  }

  // The user's choice on a confirmation card.
  async function settleConfirmation(messageId: string, option: ConfirmOption): Promise<void> {
    const store = useChatStore.getState;
    const vault = useAppStore.getState().vaultPath;
    const msg = store().messages.find((m) => m.id === messageId);
    const card = msg?.pendingConfirm;
    if (!vault || !card || card.settled) return;
    store().updateMessage(messageId, { pendingConfirm: { ...card, settled: { decision: option.decision, labelKey: option.labelKey } } });
    const pending = await loadPendingRun(vault, card.run_id);
    const paused: PausedState = pending
      ? {
          step_n: pending.step_n,
          settled: pending.settled as never,
          carried: pending.carried as never,
          remaining: pending.remaining as never,
          awaiting: pending.awaiting as never,
          finalize_without_tools: pending.finalize_without_tools,
        }
      : { step_n: card.step_n, settled: [], carried: [], remaining: [], awaiting: card.awaiting, finalize_without_tools: false };
    await clearPendingRun(vault, card.run_id);
    const { decision, approval } = decide(card.run_id, paused, option.decision, option.labelKey);
    const live = liveRuns.get(card.run_id);
    const title = store().currentChatTitle;
    if (live && paused.remaining.length > 0) {
      liveRuns.delete(card.run_id);
      store().updateMessage(messageId, { isStreaming: true });
      flow(vault, card.run_id, title, { orchestration_state: 'active', current_activity: t('shell.flow_chat_preparing') });
      await runIntoMessage(
        vault,
        card.run_id,
        { ...live.options, approvals: approval ? [...(live.options.approvals ?? []), approval] : live.options.approvals, start: { kind: 'resume', paused, decision } },
        messageId,
        homeOfCurrent(live.filename),
      );
      return;
    }
    // After a restart: an approval runs the call alone; a decline settles locally.
    let note: string;
    if (decision.approved && approval && paused.remaining[0]) {
      const summary = await approveAfterRestart({
        capabilities: useFoundryStore.getState().manifest.capabilities,
        env: { vaultPath: vault, settings: cloudSettings() },
        runId: card.run_id,
        stepN: paused.step_n,
        request: { ...paused.remaining[0], arguments: decision.effective_arguments ?? paused.remaining[0].arguments },
        approval,
        scopeSnapshot: pending?.scope_snapshot ?? null,
      }).catch((e: unknown) => ({ done: false, message: e instanceof Error ? e.message : String(e), path: undefined, indeterminate: false }));
      note = summary.done
        ? summary.indeterminate
          ? `⚠️ ${summary.message}`
          : summary.path
            ? t('chat.confirmation_saved_to', { path: summary.path })
            : t('chat.confirmation_done_short')
        : `⚠️ ${summary.message}`;
      flow(vault, card.run_id, title, { completion_kind: summary.done ? 'completed' : 'failed', current_activity: null });
    } else if (decision.resolution === 'present_content') {
      note = typeof card.awaiting.arguments.content === 'string' ? card.awaiting.arguments.content : '';
      flow(vault, card.run_id, title, { completion_kind: 'completed', current_activity: null });
    } else if (decision.resolution === 'cancel') {
      note = '';
      flow(vault, card.run_id, title, { completion_kind: 'cancelled', current_activity: null });
    } else {
      note = t('chat.response_recovery_failed');
      flow(vault, card.run_id, title, { completion_kind: 'failed', current_activity: null });
    }
    if (card.insert) {
      if (!decision.approved || note.startsWith('⚠️')) store().setIndicator(note.startsWith('⚠️') ? note : null);
    } else if (note) store().updateMessage(messageId, (m) => ({ content: m.content ? `${m.content}\n\n${note}` : note }));
    await saveCurrent(vault).catch(() => undefined);
  }

  async function openConversation(filename: string): Promise<void> {
    const vault = useAppStore.getState().vaultPath;
    if (!vault) return;
    const meta = useChatStore.getState().historyList.find((m) => m.filename === filename);
    // A conversation whose answer still streams shows the live turn, not its file.
    const live = useChatStore.getState().getActiveConversationTurn(draftKey(vault, filename));
    const text = live ? await loadChatText(vault, filename).catch(() => '') : await loadChatText(vault, filename);
    const messages = live ?? fromHistoryMessages(parseMessages(text));
    useChatStore.getState().replaceMessages(messages);
    useChatStore.getState().setProjectBinding(chatBindingOnLoad(text));
    useChatStore.getState().setCurrent(filename, meta?.title ?? 'Untitled Chat', meta?.contextSessionId ?? null);
    noteConversationHome(vault, filename);
    // The conversation goes on in the mode it was saved with.
    if (meta) useChatStore.getState().setMode(meta.mode);
    if (cloudSettings().apiKey) resumeAtlasOnOpen(vault, filename, cloudSettings());
    void activeAtlasOnOpen(vault, filename).then((through) => {
      const s = useChatStore.getState();
      if (through !== null && s.currentChatFilename === filename) s.replaceMessages(withActiveIndexAction(s.messages, through));
    });
    const rel = chatRelPath(filename)!;
    // Runs paused before they were kept by Vault path carry the bare file name.
    const pending = live ? null : ((await loadPendingRunForChat(vault, rel)) ?? (await loadPendingRunForChat(vault, filename)));
    if (pending) {
      const last = [...messages].reverse().find((m) => m.role === 'assistant');
      const card = { run_id: pending.run_id, step_n: pending.step_n, settled: null, replacedChars: null, awaiting: pending.awaiting as never };
      if (last) useChatStore.getState().updateMessage(last.id, { pendingConfirm: card });
      else useChatStore.getState().addMessage({ role: 'assistant', content: '', pendingConfirm: card });
    }
  }

  // The project pill: bind the open conversation to a project (or none) or change
  // its scope. The epoch moves past every message so far in a project-only
  // conversation; a saved conversation's file is rewritten at once.
  async function changeProjectBinding(next: { ids: string[]; scope: 'only' | 'all' }): Promise<void> {
    const vault = useAppStore.getState().vaultPath;
    const s = useChatStore.getState();
    const binding: ProjectBinding = { ids: next.ids, scope: next.scope, epoch: epochAfterChange(s.messages, next.ids, next.scope) };
    s.setProjectBinding(binding);
    if (vault && s.currentChatFilename) {
      await setChatBinding(vault, s.currentChatFilename, binding).catch((e: unknown) => console.warn('[Chat] the conversation keeps its earlier project binding on disk:', e));
      useChatStore.getState().setHistoryList(await listChats(vault));
    }
  }

  async function refreshHistoryList(): Promise<void> {
    const vault = useAppStore.getState().vaultPath;
    useChatStore.getState().setHistoryList(vault ? await listChats(vault) : []);
  }

  function newConversationInPanel(): void {
    if (useChatStore.getState().messages.some((m) => m.isStreaming)) return;
    useChatStore.getState().newConversation();
  }

  // Finishes a turn that a closed or crashed window left running (once per Vault per start).
  async function recoverPendingTurn(): Promise<void> {
    const vault = useAppStore.getState().vaultPath;
    const settings = cloudSettings();
    if (!vault || !settings.apiKey) return;
    // Titles the service delivers after an answer, for conversations of this Vault.
    resumePendingChatTitleWatches(settings, vault, applyDeliveredTitle);
    // A turn this page still runs, or a run paused here, is not the program's leftover.
    const pending = ChatTaskServicePersistence.loadPendingChatTask();
    if (turnAborts.size > 0 || (pending?.run_id && liveRuns.has(pending.run_id))) return;
    const store = useChatStore.getState;
    let assistantId: string | null = null;
    let reveal: Reveal | null = null;
    let ready: Promise<void> = Promise.resolve();
    let canonical: string | null = null;
    let resumed: ResumedTurn | null = null;
    // A completed answer finishes its reveal first; a failure text replaces it at once.
    const settle = async (content: string | null, completed = false) => {
      await ready;
      if (completed) await reveal?.finish();
      else reveal?.flush();
      if (assistantId) store().updateMessage(assistantId, (m) => ({ content: content ?? m.content, isStreaming: false }));
      store().setIndicator(null);
      await saveCurrent(vault).catch(() => undefined);
    };
    await resumePendingChatTask(
      settings,
      {
        onResumeStart: (info) => {
          ready = (async () => {
            if (info.chatFilename && info.chatFilename !== store().currentChatFilename) {
              await refreshHistoryList();
              await openConversation(info.chatFilename).catch(() => undefined);
            } else if (!info.chatFilename) {
              // A turn of a conversation never saved: it becomes a new one, titled by its message.
              store().newConversation();
              store().setCurrent(null, compileLocalChatTitle(info.displayContent ?? info.userMessage ?? ''), generateContextSessionId());
            }
            const lastUser = [...store().messages].reverse().find((m) => m.role === 'user');
            if (info.userMessage && lastUser?.content !== info.userMessage) store().addMessage({ role: 'user', content: info.userMessage });
            const last = store().messages[store().messages.length - 1];
            const reused = last && last.role === 'assistant' ? last : null;
            assistantId = reused ? reused.id : store().addMessage({ role: 'assistant', content: '' });
            resumed = { info, assistantId, earlier: reused ? reused.content : null };
            // The answer says it is being recovered, in the file too, until its text arrives.
            const placeholder = t('chat.response_recovery_pending');
            store().updateMessage(assistantId, { content: placeholder, isStreaming: false, currentPhase: undefined });
            await saveCurrent(vault).catch((e) => console.warn('[Chat] saving the recovering answer failed:', e));
            store().updateMessage(assistantId, { isStreaming: true, currentPhase: 'thinking' });
            reveal = revealInto(assistantId, '');
            store().setIndicator(placeholder);
          })();
        },
        onChunk: (text) => void ready.then(() => reveal?.push(text, false)),
        onFrame: (frame) =>
          void ready.then(() => {
            const id = assistantId;
            if (!id) return;
            if (frame.type === 'status') store().updateMessage(id, (m) => statusFramePatch(m, frame));
            else if (frame.type === 'thinking') store().updateMessage(id, (m) => thinkingFramePatch(m, frame));
            else if (frame.type === 'error') {
              const notice = errorFrameText(frame);
              if (notice) reveal?.push(notice, false);
            }
          }),
        onCanonicalText: (text) => {
          canonical = text;
        },
        onTurnResult: (result) => ready.then(() => {
          if (assistantId) mergeTurnCitations(assistantId, result);
        }),
        onComplete: (text) => settle(canonical ?? text, true),
        onContinuityDecisionRequired: (result, continuity) =>
          void ready.then(() => (resumed ? continueRecoveredDecision(vault, settings, resumed, result, continuity) : undefined)),
        onTerminalFailure: (reason) => void settle(t('chat.response_terminal_failed', { reason })),
        onUnavailable: () => void settle(t('chat.response_recovery_unavailable')),
        onRecoveryDeferred: (reason) => {
          void settle(t('chat.response_recovery_pending')).then(() => {
            store().setIndicator(reason);
            setTimeout(() => useChatStore.getState().setIndicator(null), 8000);
          });
        },
      },
      { vaultPath: vault },
    );
  }

  interface ResumedTurn {
    info: { userMessage: string | null; displayContent: string | null };
    assistantId: string;
    // What the reused answer showed before recovery took it over (null for a new one).
    earlier: string | null;
  }

  // A turn that waited for a continuity decision when the program went away: the card
  // shows again on the recovered answer, and the chosen option submits the stored step
  // again, streaming into the same answer. Stop ends the turn there.
  async function continueRecoveredDecision(
    vault: string,
    settings: ReturnType<typeof cloudSettings>,
    turn: ResumedTurn,
    result: Record<string, unknown>,
    continuity: Record<string, unknown>,
  ): Promise<void> {
    const store = useChatStore.getState;
    const { assistantId } = turn;
    const taskId = String(result.task_id ?? continuity.task_id);
    // The waiting task is settled here (its step went out again, or it ends with the card).
    const settleTask = async () => {
      await deleteContinuityRecord(taskId);
      ChatTaskServicePersistence.clearPendingChatTask(taskId);
    };
    const forget = async () => {
      await settleTask();
      if (typeof continuity.run_id === 'string') await forgetChatRun(continuity.run_id);
    };
    store().setIndicator(null);
    if (result.context_continuity_plan === undefined || result.context_continuity_plan === null) {
      // A step waiting for a confirmation: its pending run carries it, and the answer stays as saved.
      await forget();
      if (turn.earlier === null) store().replaceMessages(store().messages.filter((m) => m.id !== assistantId));
      else store().updateMessage(assistantId, { content: turn.earlier, isStreaming: false, currentPhase: undefined });
      return;
    }
    let plan: ContextContinuityPlan;
    let record: ContinuityRecord;
    try {
      plan = parseContextContinuityPlan(result.context_continuity_plan);
      record = parseContinuityRecord(continuity);
    } catch (e) {
      console.warn('[Chat] the waiting decision cannot be resumed:', e);
      await forget();
      store().updateMessage(assistantId, { content: t('chat.response_recovery_failed'), isStreaming: false });
      await saveCurrent(vault).catch(() => undefined);
      return;
    }
    const filename = store().currentChatFilename;
    const title = store().currentChatTitle;
    const handle = filename ? await atlasStore.open(vault, filename).catch(() => null) : null;
    const stop = new AbortController();
    turnAborts.set(assistantId, stop);
    let option: string;
    try {
      option = (await awaitContinuityDecision(assistantId, plan, panelContinuityHost(assistantId, handle), stop.signal)).option_id;
    } catch {
      await forget();
      const stopped = t('chat.stopped_marker');
      store().updateMessage(assistantId, (m) => ({ content: m.content ? `${m.content}\n\n${stopped}` : stopped, isStreaming: false }));
      flow(vault, record.run_id, title, { completion_kind: 'cancelled', current_activity: null });
      await saveCurrent(vault).catch(() => undefined);
      return;
    } finally {
      if (turnAborts.get(assistantId) === stop) turnAborts.delete(assistantId);
    }
    const payload = continuityBasePayload(record);
    const { options, atlasWiring } = conduitTurnOptions({
      vault,
      settings,
      runId: record.run_id,
      assistantId,
      payload: payload as Record<string, unknown>,
      atlas: { handle, fields: {}, failure: null },
      turnOptions: () => ({
        pushEnabled: false,
        locale: getCurrentLocale(),
        onPersistedTitleReady: applyDeliveredTitle,
        persistUserMessage: turn.info.userMessage ?? undefined,
        persistDisplayContent: turn.info.displayContent ?? undefined,
        persistChatFilename: filename ?? undefined,
        persistVaultPath: vault,
      }),
    });
    options.env.scopeSource = record.submit.scope_source;
    flow(vault, record.run_id, title, { orchestration_state: 'active', current_activity: t('shell.flow_chat_preparing') });
    try {
      await runIntoMessage(
        vault,
        record.run_id,
        { ...options, allowlist: continuityAllowlist(record), offerCapabilities: record.submit.offer_capabilities, start: continuityResumeStart(record, plan, option) },
        assistantId,
        { ...homeOfCurrent(filename), title },
      );
    } finally {
      await settleTask();
    }
    void atlasWiring.settled().then(() => afterAtlasTurn(vault, filename, settings, payload as Record<string, unknown>));
  }


  // A title the service produced while the answer streamed: checked against the
  // user's text and the answer so far, then kept as the conversation's title.
  async function applyStreamedTitle(vault: string, home: TurnHome, assistantId: string, candidate: string): Promise<void> {
    const messages = turnMessages(vault, home, assistantId) ?? [];
    const user = [...messages].reverse().find((m) => m.role === 'user')?.content ?? '';
    const answer = messages.find((m) => m.id === assistantId)?.content ?? '';
    const title = qualifySemanticChatTitle(candidate, {
      currentTitle: home.title,
      sourceText: `${user}\n${answer}`,
      outputLanguage: useAppStore.getState().settings.outputLanguage,
    });
    const filename = home.filename;
    if (!title || !filename || wasRenamedThisSession(filename)) return;
    titleDelivered = true;
    home.title = title;
    const s = useChatStore.getState();
    if (s.currentChatFilename === filename) s.setCurrent(filename, title, s.contextSessionId);
    await setChatTitle(vault, filename, title).catch(() => undefined);
    await refreshHistoryList();
  }

  // A title delivered after the answer (through the title watch): written into its
  // conversation file unless the user named the conversation.
  async function applyDeliveredTitle(frame: StreamFrame, watch: unknown): Promise<boolean> {
    const w = watch as { ownerFilename?: string; vaultPath?: string; outputLanguage?: string } | null;
    const filename = w?.ownerFilename;
    const vault = w?.vaultPath;
    if (!filename || !vault || typeof frame.title !== 'string') return false;
    const text = await loadChatText(vault, filename);
    if (text === '') throw new Error(`semantic-title owner is empty: ${filename}`);
    const fm = splitFrontmatter(text);
    if (!fm || frontmatterValue(fm.lines, 'title_manual') === 'true' || wasRenamedThisSession(filename)) return true;
    const current = unquoteTitle(frontmatterValue(fm.lines, 'title') ?? '');
    const title = qualifySemanticChatTitle(frame.title, { currentTitle: current, sourceText: text, outputLanguage: w?.outputLanguage ?? 'auto' });
    if (!title) return true;
    await setChatTitle(vault, filename, title);
    const s = useChatStore.getState();
    if (s.currentChatFilename === filename && useAppStore.getState().vaultPath === vault) s.setCurrent(filename, title, s.contextSessionId);
    await refreshHistoryList();
    return true;
  }

  async function duplicateCurrentChat(): Promise<void> {
    const vault = useAppStore.getState().vaultPath;
    const filename = useChatStore.getState().currentChatFilename;
    if (!vault || !filename) return;
    const copy = await duplicateChat(vault, filename, t('chat.duplicate_title_suffix'));
    await refreshHistoryList();
    await openConversation(copy);
  }

  function openCurrentChatInEditor(): void {
    const vault = useAppStore.getState().vaultPath;
    const filename = useChatStore.getState().currentChatFilename;
    if (vault && filename) useAppStore.getState().openFile(`${historyDir(vault)}/${filename}`);
  }

  // The last user message back into the composer; sending replaces it and what followed.
  function editLastUserMessage(): void {
    const s = useChatStore.getState();
    const vault = useAppStore.getState().vaultPath;
    if (s.messages.some((m) => m.isStreaming)) return;
    const index = s.messages.map((m) => m.role).lastIndexOf('user');
    if (index < 0) return;
    s.setDraft(draftKey(vault, s.currentChatFilename), s.messages[index].content);
    editing = s.messages[index].id;
  }

  const editingMessageId = () => editing;

  // Drops the message being edited and everything after it (before a resend).
  function dropEditedTail(): void {
    if (!editing) return;
    const s = useChatStore.getState();
    const index = s.messages.findIndex((m) => m.id === editing);
    editing = null;
    if (index >= 0) s.replaceMessages(s.messages.slice(0, index));
  }

  // "Continue as new instruction": the answer quoted into the draft.
  function continueAsNewInstruction(messageId: string): void {
    const s = useChatStore.getState();
    const vault = useAppStore.getState().vaultPath;
    const m = s.messages.find((x) => x.id === messageId);
    if (!m) return;
    const key = draftKey(vault, s.currentChatFilename);
    const quoted = m.content.trim().split('\n').map((l) => `> ${l}`).join('\n');
    const draft = s.drafts[key] ?? '';
    s.setDraft(key, draft ? `${draft}\n\n${quoted}` : `${quoted}\n\n`);
  }

  const INSERT_MAX_BYTES = 262_144;

  // "Insert into the current document": the answer appended to the open note, asked for
  // like any write and kept as a pending run of this conversation until the user chooses.
  async function insertAnswerIntoDocument(messageId: string): Promise<void> {
    const ws = useAppStore.getState();
    const vault = ws.vaultPath;
    const active = ws.activeFile;
    const store = useChatStore.getState;
    const m = store().messages.find((x) => x.id === messageId);
    if (!vault || !active || !m) return;
    const content = `\n\n${m.content.trim()}\n`;
    if (new TextEncoder().encode(content).length > INSERT_MAX_BYTES) {
      store().setIndicator(t('chat.answer_insert_too_large'));
      return;
    }
    try {
      if (!store().currentChatFilename) await saveCurrent(vault);
      const root = vaultRoot(vault);
      const path = active.startsWith(`${root}/`) ? active.slice(root.length + 1) : active;
      const hex = [...crypto.getRandomValues(new Uint8Array(6))].map((b) => b.toString(16).padStart(2, '0')).join('');
      const runId = generateOrchestrationRunId();
      const call = { call_id: `answer_insert_${hex}`, capability_id: 'sarv.vault.append', arguments: { path, content } };
      const env: HandlerEnv = { vaultPath: vault, settings: cloudSettings() };
      const derived = await makeVaultContextEnricher(env, engine('private-domain').isSanctumPath)({ ...call, run_id: runId, step_n: 0 }, { id: 'sarv.vault.append' });
      const args = { ...call.arguments, ...derived };
      const awaiting = {
        required: true as const,
        reason: 'write_side_effect' as const,
        capability_id: call.capability_id,
        call_id: call.call_id,
        arguments: args,
        arguments_fingerprint: argumentsFingerprint(args),
      };
      const filename = store().currentChatFilename;
      await savePendingRun(vault, {
        run_id: runId,
        chat_filename: chatRelPath(filename),
        step_n: 0,
        settled: [],
        remaining: [{ ...call, arguments: args, provenance: { origin: 'provider', step_n: 1 } }] as never,
        awaiting: awaiting as never,
        created_at: new Date().toISOString(),
      });
      store().updateMessage(messageId, { pendingConfirm: { run_id: runId, step_n: 0, settled: null, replacedChars: null, awaiting, insert: true } });
    } catch (e) {
      console.warn('[Chat] insert failed:', e);
      store().setIndicator(t('chat.answer_insert_prepare_failed'));
      setTimeout(() => useChatStore.getState().setIndicator(null), 6000);
    }
  }

  return {
    sendChatMessage,
    changeProjectBinding,
    stopCurrentTurn,
    settleConfirmation,
    openConversation,
    refreshHistoryList,
    newConversationInPanel,
    recoverPendingTurn,
    applyDeliveredTitle,
    duplicateCurrentChat,
    openCurrentChatInEditor,
    editLastUserMessage,
    editingMessageId,
    dropEditedTail,
    continueAsNewInstruction,
    insertAnswerIntoDocument,
  };
}

export type ChatPanelController = ReturnType<typeof createChatPanelController>;
