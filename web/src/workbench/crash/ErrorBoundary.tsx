// The crash screen: a render error anywhere below App replaces the page with a
// light diagnostic screen the user can copy and send to support.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { t } from '../../platform/i18n';

interface State {
  error: Error | null;
  componentStack: string | null;
  time: string;
}

export function crashReport(error: Error, componentStack: string | null, time: string, userAgent: string): string {
  return [
    'SARVOKETRA Crash Report',
    `Time: ${time}`,
    `UserAgent: ${userAgent}`,
    '',
    `Error: ${String(error)}`,
    '',
    'Stack:',
    error.stack || '(no stack)',
    '',
    'Component Stack:',
    componentStack || '(no component stack)',
  ].join('\n');
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: null, time: '' };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error, time: new Date().toISOString() };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error('[SARVOKETRA CRASH]', error, info.componentStack);
    this.setState({ componentStack: info.componentStack ?? null });
  }

  private copy = async () => {
    const { error, componentStack, time } = this.state;
    if (!error) return;
    const text = crashReport(error, componentStack, time, navigator.userAgent);
    try {
      await navigator.clipboard.writeText(text);
      window.alert(t('errors.crash_copied'));
    } catch {
      window.prompt(t('errors.crash_copy_manually'), text);
    }
  };

  render(): ReactNode {
    const { error, componentStack, time } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="crash" data-theme="light" id="crash-screen">
        <div className="crash__card">
          <div className="crash__mark">!</div>
          <h1>{t('errors.crash_heading')}</h1>
          <p className="crash__lead">{t('errors.crash_body')}</p>
          <div className="crash__actions">
            <button className="btn btn--primary" onClick={() => window.location.reload()}>{t('errors.crash_restart')}</button>
            <button className="btn btn--ghost" onClick={() => void this.copy()}>{t('errors.crash_copy')}</button>
          </div>
          <section>
            <h2>{t('errors.crash_section_error')}</h2>
            <pre>{String(error)}</pre>
          </section>
          <section>
            <h2>{t('errors.crash_section_stack')}</h2>
            <pre>{error.stack || t('errors.crash_no_stack')}</pre>
          </section>
          {componentStack && (
            <section>
              <h2>{t('errors.crash_section_component')}</h2>
              <pre>{componentStack.trim()}</pre>
            </section>
          )}
          <section className="crash__facts">
            <div><span>{t('errors.crash_section_agent')}</span>{navigator.userAgent}</div>
            <div><span>{t('errors.crash_section_time')}</span>{time}</div>
          </section>
        </div>
      </div>
    );
  }
}
