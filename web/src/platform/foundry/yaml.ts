// The policy's YAML rendering for the Vault mirror: a fixed header, then the
// policy's keys in their order with two blanks of indentation per level.

export const POLICY_YAML_HEADER = [
  '# Zivozaz policy subset — frontend cache (GET /api/foundry/policy)',
  '# Auto-synced by FoundryPolicyService · do not edit by hand.',
  '# Source of truth: backend foundry/policy.yaml (HQ CTO sealed shape).',
];

const isMap = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

export function yamlScalar(v: unknown): string {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'number') return Number.isFinite(v) ? String(v) : 'null';
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  const text = typeof v === 'string' ? v : JSON.stringify(v);
  return `"${text.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
}

export function emitMap(map: Record<string, unknown>, level: number, out: string[] = []): string[] {
  const pad = '  '.repeat(level);
  for (const [key, value] of Object.entries(map)) {
    if (Array.isArray(value)) {
      if (value.length === 0) {
        out.push(`${pad}${key}: []`);
        continue;
      }
      out.push(`${pad}${key}:`);
      for (const element of value) {
        if (isMap(element)) {
          out.push(`${pad}  -`);
          emitMap(element, level + 2, out);
        } else {
          out.push(`${pad}  - ${yamlScalar(element)}`);
        }
      }
    } else if (isMap(value)) {
      out.push(`${pad}${key}:`);
      emitMap(value, level + 1, out);
      out.push('');
    } else {
      out.push(`${pad}${key}: ${yamlScalar(value)}`);
    }
  }
  return out;
}

export function renderPolicyYaml(policy: Record<string, unknown>): string {
  return [...POLICY_YAML_HEADER, ...emitMap(policy, 0)].map((line) => `${line}\n`).join('');
}
