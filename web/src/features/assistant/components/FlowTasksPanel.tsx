// The Dodi: the assistant's work in motion (a rail of cards) and the work already
// settled (rows), for the open Vault.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon, Spinner } from '../../../ui';
import type { FlowRegistryState, FlowTaskRegistry } from '../flow/registry';
import type { DodiRun } from '../flow/merge';
import type { ProducedOutput } from '../records/produced-output';
import type { NarrativeAction } from '../records/markers';
import { formatNarrativeAction } from '../steps/lines';
import { StepRefEvidenceList } from './StepRefEvidence';
import {
  activityText,
  capabilityLabel,
  freshnessText,
  originOf,
  railOrder,
  runTitle,
  statusOf,
  stepsText,
  touchedCount,
  type Origin,
} from '../flow/labels';

export interface FlowTasksPanelProps {
  registry: FlowTaskRegistry;
  state: FlowRegistryState;
  mobile?: boolean;
  onBack?: () => void;
  targetRunId?: string | null;
  onTargetConsumed?: (runId: string) => void;
  onOpenOrigin?: (run: DodiRun, origin: Origin) => void;
  onOpenArtifact?: (run: DodiRun, artifact: ProducedOutput) => void;
  vaultPath: string;
}

function useClock(ms: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = window.setInterval(() => setNow(Date.now()), ms);
    return () => window.clearInterval(id);
  }, [ms]);
  return now;
}

function RunDetails(props: { run: DodiRun; registry: FlowTaskRegistry; vaultPath: string } & Pick<FlowTasksPanelProps, 'onOpenOrigin' | 'onOpenArtifact' | 'mobile'>) {
  const t = useT();
  const { run } = props;
  const [stopping, setStopping] = useState(false);
  const [openStep, setOpenStep] = useState<number | null>(null);
  const origin = originOf(run);
  const live = run.status === 'pending' || run.status === 'running' || run.status === 'partial';
  return (
    <div className="dodi-details">
      {run.error_type && <div className="dodi-details__error">{run.error_type.replace(/_/g, ' ')}</div>}
      {run.uses_project_boundary_snapshot && <div className="dodi-details__note">{t('sidebar.flow_boundary_note')}</div>}
      <div className="dodi-details__meta">
        {!props.mobile && <span>{t(run.run_kind === 'orchestration' ? 'sidebar.flow_kind_orchestration' : 'sidebar.flow_kind_single')}</span>}
        <span className="dodi-locus">
          <Icon name={run.execution_locus === 'client' ? 'monitor' : 'cloud'} />
          {t(run.execution_locus === 'client' ? 'sidebar.flow_locus_local' : 'sidebar.flow_locus_server')}
        </span>
        <span>{stepsText(run, t)}</span>
      </div>
      {run.steps.length > 0 && (
        <section className="dodi-section">
          <h4>{t('sidebar.flow_completed_actions')}</h4>
          <ol className="dodi-steps">
            {run.steps.map((s, i) => {
              const { label, meta } = formatNarrativeAction({ id: String(i), semantic: s as NarrativeAction['semantic'], status: s.status, afterContent: 0 }, t);
              const expandable = !!s.detail || (s.refs?.length ?? 0) > 0 || (s.dropped ?? 0) > 0;
              return (
                <li key={i} className={`dodi-step${s.status === 'error' ? ' dodi-step--error' : ''}`}>
                  <button className="dodi-step__head" disabled={!expandable} onClick={() => setOpenStep(openStep === i ? null : i)}>
                    <span className="dodi-step__index">{String(i + 1).padStart(2, '0')}</span>
                    <span className="dodi-step__label">{label}</span>
                    {meta && <span className="dodi-step__meta">{meta}</span>}
                  </button>
                  {openStep === i &&
                    (s.detail ? (
                      <div className="dodi-step__detail">{s.detail}</div>
                    ) : (
                      <StepRefEvidenceList refs={s.refs} totalCount={s.count} dropped={s.dropped} vaultPath={props.vaultPath} />
                    ))}
                </li>
              );
            })}
          </ol>
        </section>
      )}
      {run.artifacts.length > 0 && (
        <section className="dodi-section">
          <h4>{t('sidebar.flow_outputs')}</h4>
          <ul className="dodi-outputs">
            {run.artifacts.map((a) => (
              <li key={a.path}>
                <button className="dodi-output" onClick={() => props.onOpenArtifact?.(run, a)}>
                  <Icon name={a.kind === 'audio' ? 'audio' : a.kind === 'image' || a.kind === 'capture' ? 'facet' : 'file'} />
                  <span className="dodi-output__label">{a.label}</span>
                  <span className="dodi-output__ready">{t('sidebar.flow_output_ready')}</span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      <div className="dodi-details__actions">
        {origin && (
          <button className="btn btn--ghost" onClick={() => props.onOpenOrigin?.(run, origin.origin)}>
            {t(origin.key)}
          </button>
        )}
        {live && props.registry.canCancel(run) && (
          <button
            className="btn btn--ghost"
            disabled={stopping}
            onClick={() => {
              setStopping(true);
              void props.registry.cancelRun(run).finally(() => setStopping(false));
            }}
          >
            {stopping ? t('sidebar.flow_stopping') : t('sidebar.flow_stop_indexing')}
          </button>
        )}
      </div>
    </div>
  );
}

export function FlowTasksPanel(props: FlowTasksPanelProps) {
  const t = useT();
  const { state, registry } = props;
  const now = useClock(15_000);
  const [selected, setSelected] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const refs = useRef(new Map<string, HTMLElement>());
  const rail = railOrder(state.alive);

  // The selection stays while its run exists, else falls to the first waiting or alive run.
  useEffect(() => {
    if (selected && state.runs.some((r) => r.run_id === selected)) return;
    setSelected(rail[0]?.run_id ?? null);
  }, [state.runs]); // eslint-disable-line react-hooks/exhaustive-deps

  // A target run: load older pages until it is there, then show it.
  const target = props.targetRunId ?? null;
  useEffect(() => {
    if (!target) return;
    const present = state.runs.some((r) => r.run_id === target);
    if (!present) {
      if (state.hasOlder && !state.isRefreshing && !state.isLoading) void registry.loadOlder();
      return;
    }
    setSelected(target);
    setExpanded(target);
    setHighlight(target);
    refs.current.get(target)?.scrollIntoView({ behavior: 'smooth', block: 'center' });
    const id = window.setTimeout(() => setHighlight(null), 2800);
    props.onTargetConsumed?.(target);
    return () => window.clearTimeout(id);
  }, [target, state.runs, state.hasOlder, state.isRefreshing, state.isLoading]); // eslint-disable-line react-hooks/exhaustive-deps

  const toggle = (id: string) => {
    setSelected(id);
    setExpanded(expanded === id ? null : id);
  };
  const bind = (id: string) => (el: HTMLElement | null) => {
    if (el) refs.current.set(id, el);
    else refs.current.delete(id);
  };

  const card = (run: DodiRun) => {
    const status = statusOf(run);
    const touched = touchedCount(run);
    return (
      <article
        key={run.run_id}
        ref={bind(run.run_id)}
        className={`dodi-card dodi-card--${status.cls}${selected === run.run_id ? ' dodi-card--selected' : ''}${highlight === run.run_id ? ' dodi-card--highlight' : ''}`}
        data-run-id={run.run_id}
      >
        <button className="dodi-card__head" onClick={() => toggle(run.run_id)} aria-expanded={expanded === run.run_id}>
          <span className={`dodi-dot dodi-dot--${status.cls}`} aria-hidden="true" />
          <span className="dodi-card__title">{runTitle(run, t)}</span>
          <span className="dodi-card__status">{t(status.key)}</span>
        </button>
        <div className="dodi-card__activity">{activityText(run, t)}</div>
        <div className="dodi-card__foot">
          <span>{stepsText(run, t)}</span>
          {touched > 0 && <span>{t('sidebar.flow_touched', { count: touched })}</span>}
          <span className="dodi-card__fresh">{freshnessText(run, now, t)}</span>
        </div>
        {expanded === run.run_id && (
          <RunDetails run={run} registry={registry} vaultPath={props.vaultPath} onOpenOrigin={props.onOpenOrigin} onOpenArtifact={props.onOpenArtifact} mobile={props.mobile} />
        )}
      </article>
    );
  };

  const row = (run: DodiRun) => {
    const status = statusOf(run);
    return (
      <li key={run.run_id} ref={bind(run.run_id)} className={`dodi-row${highlight === run.run_id ? ' dodi-row--highlight' : ''}`} data-run-id={run.run_id}>
        <button className="dodi-row__head" onClick={() => toggle(run.run_id)} aria-expanded={expanded === run.run_id}>
          <span className={`dodi-dot dodi-dot--${status.cls}`} aria-hidden="true" />
          <span className="dodi-row__title">{runTitle(run, t)}</span>
          <span className="dodi-row__status">{t(status.key)}</span>
        </button>
        {run.result_summary && <div className="dodi-row__summary">{run.result_summary}</div>}
        {!props.mobile && !run.presentation && <div className="dodi-row__cap">{capabilityLabel(run.capability_name, t)}</div>}
        {expanded === run.run_id && (
          <RunDetails run={run} registry={registry} vaultPath={props.vaultPath} onOpenOrigin={props.onOpenOrigin} onOpenArtifact={props.onOpenArtifact} mobile={props.mobile} />
        )}
      </li>
    );
  };

  return (
    <div className="dodi" id="flow-tasks-panel">
      <header className="dodi__header">
        {props.mobile && props.onBack && (
          <button className="icon-btn" onClick={props.onBack} aria-label={t('sidebar.flow_back')} title={t('sidebar.flow_back')}>
            <Icon name="back" />
          </button>
        )}
        <div className="dodi__heading">
          <div className="dodi__title">{t('sidebar.flow_title')}</div>
          <div className="dodi__subtitle">{t('sidebar.flow_subtitle')}</div>
        </div>
        <button className="btn btn--ghost dodi__retry" disabled={state.isRefreshing} onClick={() => void registry.refresh()}>
          {state.isRefreshing ? <Spinner /> : null}
          {t('sidebar.flow_retry')}
        </button>
      </header>
      <div className="dodi__summary">
        {state.summary.alive > 0 ? t('sidebar.flow_summary', { alive: state.summary.alive, waiting: state.summary.waiting }) : t('sidebar.flow_summary_idle')}
      </div>
      <div className="dodi__body">
        {state.error && (
          <div className="dodi-stale" title={state.error}>
            <Icon name="alert" />
            <span>{t('sidebar.flow_stale')}</span>
            <button className="btn btn--ghost" onClick={() => void registry.refresh()} disabled={state.isRefreshing}>
              {t('sidebar.flow_retry')}
            </button>
          </div>
        )}
        {state.runs.length === 0 ? (
          <div className="dodi-empty">
            {state.isLoading ? (
              <>
                <Spinner />
                <span>{t('sidebar.flow_listening')}</span>
              </>
            ) : (
              <>
                <Icon name="flow" />
                <span>{t('sidebar.flow_quiet')}</span>
              </>
            )}
          </div>
        ) : (
          <>
            {rail.length > 0 && (
              <section className="dodi-group">
                <h3>{t('sidebar.flow_alive')}</h3>
                <div className="dodi-rail">{rail.map(card)}</div>
              </section>
            )}
            {state.settled.length > 0 && (
              <section className="dodi-group">
                <h3>{t('sidebar.flow_past')}</h3>
                <ul className="dodi-rows">{state.settled.map(row)}</ul>
              </section>
            )}
          </>
        )}
        {state.hasOlder && (
          <button className="btn btn--ghost dodi__older" disabled={state.isRefreshing} onClick={() => void registry.loadOlder()}>
            {t('sidebar.flow_load_older')}
          </button>
        )}
      </div>
    </div>
  );
}
