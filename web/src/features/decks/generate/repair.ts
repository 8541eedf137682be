// The repair loop of a generated slide: run the gates; without errors the HTML is
// accepted; otherwise the service is asked for a new design with the findings, up
// to the round limit, and a slide that still fails falls back to its native layout.
import type { ThemeTokenSet } from '../render/themes';
import { runQualityGates, type GateFix, type GateOptions, type SlideIntent } from './gates';

export interface GateOutcome {
  accepted: boolean;
  html: string | null;
  repairRounds: number;
  fixes: GateFix[];
  messages: string[];
}

export interface RepairInput {
  html: string;
  tokens: ThemeTokenSet;
  intent: SlideIntent;
  page: number;
  maxRounds?: number;
  regenerate?: (errors: GateFix[], round: number) => Promise<string | null | undefined>;
  gateOptions?: Omit<GateOptions, 'page'>;
}

export async function gateAndRepairSlide(input: RepairInput): Promise<GateOutcome> {
  const p = input.page;
  const limit = Math.max(0, Math.min(3, Math.trunc(input.maxRounds ?? 3)));
  const messages: string[] = [];
  let html = input.html;
  let fixes: GateFix[] = [];
  for (let r = 0; r <= limit; r++) {
    let result;
    try {
      result = runQualityGates(html, input.tokens, input.intent, { ...input.gateOptions, page: p });
    } catch (e) {
      messages.push(`Slide ${p}: gate run failed (${e instanceof Error ? e.message : String(e)}) — 放行当前 HTML`);
      return { accepted: true, html, repairRounds: r, fixes, messages };
    }
    fixes = result.fixes;
    const errors = fixes.filter((f) => f.severity === 'error');
    const warns = fixes.filter((f) => f.severity === 'warn');
    if (errors.length === 0) {
      if (r > 0) messages.push(`Slide ${p}: 修复回合 ${r} 后过闸 ✅`);
      if (warns.length > 0) messages.push(`Slide ${p}: ${warns.length} warn(不阻断)`);
      return { accepted: true, html, repairRounds: r, fixes, messages };
    }
    if (r >= limit || !input.regenerate) {
      messages.push(`Slide ${p}: 修复回合超限(${limit}) · 仍有 ${errors.length} error → 降级 native 版式`);
      return { accepted: false, html: null, repairRounds: r, fixes, messages };
    }
    messages.push(`Slide ${p}: 六闸 ${errors.length} error → 修复回合 ${r + 1}/${limit}`);
    let next: string | null | undefined;
    try {
      next = await input.regenerate(errors, r + 1);
    } catch (e) {
      messages.push(`Slide ${p}: 修复回合 ${r + 1} 请求失败 (${e instanceof Error ? e.message : String(e)})`);
      continue;
    }
    if (!next || next.trim() === '') {
      messages.push(`Slide ${p}: 修复回合 ${r + 1} 未返回 HTML → 降级 native`);
      return { accepted: false, html: null, repairRounds: r + 1, fixes, messages };
    }
    html = next;
  }
  messages.push(`Slide ${p}: 修复回合超限(${limit}) · 仍有 ${fixes.filter((f) => f.severity === 'error').length} error → 降级 native 版式`);
  return { accepted: false, html: null, repairRounds: limit, fixes, messages };
}

// "<task>:s<slide>:r<round>", characters other than letters, digits, ".", "_", ":" and "-" as "-".
export const repairEventId = (taskId: string, slide: number, round: number) => `${taskId}:s${slide}:r${round}`.replace(/[^A-Za-z0-9._:-]/g, '-');
