import { describe, expect, it } from 'vitest';
import {
  auditHtmlSource,
  buildHtmlArtifactManualRepairRequest,
  htmlArtifactDeliveryStatus,
  htmlCardBadge,
  htmlRepairLabel,
  isHtmlArtifactAutomaticRepairIssueSummary,
  makeReport,
  scanHtmlExternalResources,
  shouldAutomaticallyRepairHtmlArtifact,
  summarizeHtmlArtifactQualityIssues,
} from './artifact';
import { observationIssues, readObservation, runHtmlArtifactQualityGate } from './gate';
import { buildInstrumentedSource } from './probe';
import { htmlArtifactPostCommit, repairBudget } from './post-commit';
import { htmlShareRefusal, SHARE_KEY_REFUSAL, SHARE_NOT_READY_REFUSAL, SHARE_PRIVATE_REFUSAL } from './share';

const page = (body: string, head = '') => `<!doctype html><html><head>${head}</head><body>${body}</body></html>`;

describe('the source audit', () => {
  it.each([
    ['a complete page', page('<p>hi</p>'), []],
    ['a comment before the doctype', `<!-- made by hand -->\n${page('<p>hi</p>')}\n<!-- end -->`, []],
    ['a fragment without head', '<!doctype html><html><body><p>hi</p></body></html>', ['document_shell']],
    ['no doctype', '<html><head></head><body>x</body></html>', ['document_shell']],
    ['a frame with allow-same-origin', page('<iframe sandbox="allow-scripts allow-same-origin"></iframe>'), ['sandbox_same_origin']],
    ['a script assembling the token', page(`<script>f.sandbox = 'allow-' + "same-origin";</script>`), ['sandbox_same_origin']],
    ['a script naming it in setAttribute', page(`<script>f.setAttribute('sandbox','allow-same-origin')</script>`), ['sandbox_same_origin']],
    ['a script that only reads the sandbox', page(`<script>console.log(f.sandbox.value, 'allow-scripts')</script>`), []],
  ])('%s', (_n, source, codes) => {
    expect(auditHtmlSource(source).map((i) => i.code)).toEqual(codes);
  });
});

describe('the external-resource scan', () => {
  it('keeps one entry per http(s) origin, sorted by domain, skipping inert schemes and namespaces', () => {
    const src = page(
      `<img src="https://b.example/x.png"><img srcset="https://a.example/1.png 1x, https://a.example/2.png 2x">` +
        `<svg xmlns="http://www.w3.org/2000/svg"></svg><a href="mailto:x@y.z">m</a><img src="data:image/png;base64,AA">`,
      `<style>@import "//fonts.example/css"; .x{background:url('http://c.example:8080/i.png')}</style>`,
    );
    expect(scanHtmlExternalResources(src)).toEqual([
      { origin: 'https://a.example', domain: 'a.example' },
      { origin: 'https://b.example', domain: 'b.example' },
      { origin: 'http://c.example:8080', domain: 'c.example' },
      { origin: 'https://fonts.example', domain: 'fonts.example' },
    ]);
  });
  it('stops at 24 origins', () => {
    const src = page(Array.from({ length: 30 }, (_, i) => `<img src="https://h${String(i).padStart(2, '0')}.example/a">`).join(''));
    expect(scanHtmlExternalResources(src)).toHaveLength(24);
  });
});

describe('the gate decisions', () => {
  it('ends at the audit or at consent without rendering', async () => {
    const shell = await runHtmlArtifactQualityGate('<p>no shell</p>');
    expect([shell.status, shell.issues.map((i) => i.code)]).toEqual(['fail', ['document_shell']]);
    const consent = await runHtmlArtifactQualityGate(page('<p>x</p>', '<link rel="stylesheet" href="https://fonts.example/a.css">'));
    expect(consent.status).toBe('review_required');
    expect(consent.issues).toEqual([{ code: 'external_resources_pending_consent', detail: 'Rendered checks wait for explicit consent to fonts.example' }]);
  });

  it('turns observations into issues; only the four blocking codes fail delivery', () => {
    const o = readObservation(
      { token: 't', width: 320, theme: 'dark', text_count: 0, console_errors: ['boom', 42, 'x'.repeat(999)], comfort: ['p: 14px < 16px comfort line'], overflow: 7 },
      't',
    )!;
    const issues = observationIssues(o, 320, 'dark');
    expect(issues.map((i) => i.code)).toEqual(['empty_document', 'rendered_text', 'overflow_or_clipping', 'console_error', 'console_error']);
    expect(issues.every((i) => i.detail.length <= 240)).toBe(true);
    expect(htmlArtifactDeliveryStatus(issues)).toBe('fail');
    expect(htmlArtifactDeliveryStatus(issues.filter((i) => i.code === 'rendered_text'))).toBe('pass');
    expect(readObservation({ token: 'other' }, 't')).toBeNull();
  });

  it('orders the first issue of each code first and keeps 24', () => {
    const many = Array.from({ length: 30 }, (_, i) => ({ code: i % 2 ? 'contrast' : 'touch_target', detail: `d${i}`, viewport: 320, theme: 'light' }) as const);
    const r = makeReport('pass', [...many, many[0]!], false);
    expect(r.issues).toHaveLength(24);
    expect(r.issues.slice(0, 2).map((i) => i.code)).toEqual(['touch_target', 'contrast']);
    expect(summarizeHtmlArtifactQualityIssues(r)[0]).toBe('320px · light · touch_target · d0');
  });

  it.each([
    ['320px · dark · console_error · boom', true],
    ['document_shell · Explicit doctype', true],
    ['1024px · light · contrast · #a “console_error · x”: 2:1 < 4.5:1', false],
    ['736px · light · rendered_text · p: 14px', false],
  ])('summary %s blocks: %s', (s, blocks) => {
    expect(isHtmlArtifactAutomaticRepairIssueSummary(s)).toBe(blocks);
  });

  it('puts the instrumentation after the head tag and the probe before the last body end', () => {
    const out = buildInstrumentedSource(page('<p>x</p>', '<title>t</title>'), [], { token: 'abc', width: 320, theme: 'light', settle: 100 });
    expect(out.indexOf('<head>')).toBeLessThan(out.indexOf('Content-Security-Policy'));
    expect(out.indexOf('Content-Security-Policy')).toBeLessThan(out.indexOf('<title>'));
    expect(out.lastIndexOf('"token":"abc"')).toBeLessThan(out.lastIndexOf('</body>'));
    expect(out).toContain("frame-src data: blob: 'self'");
  });
});

describe('the post-commit step', () => {
  const failing = makeReport('fail', [{ code: 'console_error', detail: 'boom', viewport: 320, theme: 'light' }], false);
  const run = (operation: 'write' | 'patch', budget = repairBudget(false), earlier?: object) => {
    const shown: string[] = [];
    const stored: object[] = [];
    return htmlArtifactPostCommit({
      path: 'SARVOKETRA_Prism/p.html',
      operation,
      content: page('<p>x</p>'),
      revision: 'sha256:' + '0'.repeat(64),
      earlier: earlier as never,
      budget,
      readText: async () => page('<p>changed</p>'),
      runGate: async () => failing,
      show: (o) => shown.push(o.html_quality_status ?? ''),
      store: async (patch) => {
        stored.push(patch);
        if (stored.length > 1) throw new Error('ledger not writable');
      },
    }).then((r) => ({ ...r, shown, stored }));
  };

  it('spends the one repair of a turn on a fresh page with a blocker, then only reports', async () => {
    const budget = repairBudget(false);
    const first = await run('write', budget);
    expect(first.shown).toEqual(['checking', 'fail']);
    expect(first.repair_instruction).toMatch(/^The landed HTML artifact SARVOKETRA_Prism\/p.html has deterministic blocking defects.*Blocking defects: 320px · light · console_error · boom$/);
    expect(first.output).toMatchObject({ html_quality_repair_count: 1, html_quality_repair_state: 'requested' });
    // The ledger gets "checking" with its issues emptied, then the verdict; its failure is ignored.
    expect(first.stored).toMatchObject([
      { quality_status: 'checking', quality_issues: undefined, quality_checked_at: undefined },
      { quality_status: 'fail', quality_issues: ['320px · light · console_error · boom'], quality_repair_count: 1, quality_repair_state: 'requested' },
    ]);
    const second = await run('write', budget);
    expect(second.repair_instruction).toBeUndefined();
    expect(second.model_instruction).toMatch(/^POST_COMMIT_HTML_GATE: .* still has a deterministic delivery blocker/);
    expect((await run('write', repairBudget(true))).repair_instruction).toBeUndefined();
  });

  it('a patch whose file changed after the commit is an error report, and marks the repair completed', async () => {
    const r = await run('patch', repairBudget(false), { html_quality_repair_count: 1, html_quality_repair_state: 'requested' });
    expect(r.status).toBe('error');
    expect(r.output.html_quality_issues).toEqual(['gate_runtime · Patch snapshot: Patch 落盘后文件又发生了变化，本次质量复测已停止']);
    expect(r.output.html_quality_repair_state).toBe('completed');
    expect(r.repair_instruction).toBeUndefined();
  });
});

describe('cards and requests', () => {
  it.each([
    [{}, 'Ready', null],
    [{ html_quality_status: 'checking', html_quality_repair_count: 1, html_quality_repair_state: 'completed' }, 'Checking rendered quality…', 'Automatic repair applied · rechecking'],
    [{ html_quality_status: 'pass', html_quality_repair_count: 1, html_quality_repair_state: 'completed' }, 'Artifact ready', 'One necessary repair completed'],
    [{ html_quality_status: 'review_required', html_quality_issues: ['external_resources_pending_consent · x'] }, 'Rendered checks continue after external-resource consent', null],
    [{ html_quality_status: 'fail', html_quality_issues: ['320px · light · console_error · boom'], html_quality_repair_count: 1, html_quality_repair_state: 'requested' }, 'One detail needs attention', 'One automatic repair requested'],
    [{ html_quality_status: 'fail', html_quality_issues: ['320px · light · contrast · x'] }, 'Usable · details to review', null],
    [{ html_quality_status: 'error' }, 'Quality check could not complete', null],
  ] as const)('%j', (o, badge, repair) => {
    expect(htmlCardBadge(o)).toBe(badge);
    expect(htmlRepairLabel(o)).toBe(repair);
  });

  it('a manual repair request names the cleaned path and the issues', () => {
    const text = buildHtmlArtifactManualRepairRequest('a/`b`.html\n', ['  x  ', '']).split('\n');
    expect(text[0]).toBe('请修复已经落盘的 HTML 文件 `a/b.html`。');
    expect(text.slice(4, 5)).toEqual(['- x']);
    expect(buildHtmlArtifactManualRepairRequest('p.html', [])).toContain('- 重新检查实际渲染质量并修复所有未通过项。');
  });

  it.each([
    ['the private set is not ready', false, false, 'k', SHARE_NOT_READY_REFUSAL],
    ['a private path', true, true, 'k', SHARE_PRIVATE_REFUSAL],
    ['no API key', true, false, ' ', SHARE_KEY_REFUSAL],
    ['an ordinary page', true, false, 'k', null],
  ])('sharing refusal: %s', (_n, ready, isPrivate, apiKey, refusal) => {
    expect(htmlShareRefusal('/v/p.html', { apiKey }, ready, () => isPrivate)).toBe(refusal);
  });
  it('the consent report does not repair automatically', () => {
    expect(shouldAutomaticallyRepairHtmlArtifact(makeReport('review_required', [{ code: 'external_resources_pending_consent', detail: 'x' }], true))).toBe(false);
  });
});
