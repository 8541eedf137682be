// The subset of JSON schema the executor checks arguments and outputs against, and
// the path-leak test: what the model sees and sends must name Vault paths relative
// to the Vault, never a host path.
import { isPlainObject } from '../handlers/contract';

function typeOf(v: unknown): string {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  if (typeof v === 'number') return Number.isInteger(v) ? 'integer' : 'number';
  return typeof v;
}

const matchesType = (want: string, v: unknown) => {
  const t = typeOf(v);
  return t === want || (want === 'number' && t === 'integer');
};

const show = (v: unknown) => {
  try {
    const s = JSON.stringify(v);
    return s === undefined ? String(v) : s.length > 80 ? `${s.slice(0, 77)}...` : s;
  } catch {
    return String(v);
  }
};

// Violations as "<path>: <message>", the path from "$" with ".name" and "[index]".
export function validateAgainstSchema(schema: unknown, value: unknown, path = '$', out: string[] = []): string[] {
  if (!isPlainObject(schema)) return out;
  if (schema.type !== undefined) {
    const types = Array.isArray(schema.type) ? schema.type : [schema.type];
    if (!types.some((t) => typeof t === 'string' && matchesType(t, value))) {
      out.push(`${path}: 应为 ${types.join('|')}，实际为 ${typeOf(value)}`);
      return out;
    }
  }
  if (isPlainObject(value)) {
    const props = isPlainObject(schema.properties) ? schema.properties : {};
    if (Array.isArray(schema.required)) {
      for (const k of schema.required) {
        if (typeof k === 'string' && value[k] === undefined) out.push(`${path}: 缺少必填字段 ${k}`);
      }
    }
    if (schema.additionalProperties === false) {
      for (const k of Object.keys(value)) if (!Object.hasOwn(props, k)) out.push(`${path}: 不允许的字段 ${k}`);
    }
    for (const [k, sub] of Object.entries(props)) {
      if (value[k] !== undefined) validateAgainstSchema(sub, value[k], `${path}.${k}`, out);
    }
  } else if (Array.isArray(value)) {
    if (typeof schema.minItems === 'number' && value.length < schema.minItems) {
      out.push(`${path}: 至少应有 ${schema.minItems} 项，实际为 ${value.length} 项`);
    }
    if (schema.items !== undefined) value.forEach((x, i) => validateAgainstSchema(schema.items, x, `${path}[${i}]`, out));
  } else {
    if (Array.isArray(schema.enum) && !schema.enum.some((e) => e === value)) {
      out.push(`${path}: 应为 ${schema.enum.map(show).join('、')} 之一，实际为 ${show(value)}`);
    }
    if (typeof schema.minimum === 'number' && typeof value === 'number' && value < schema.minimum) {
      out.push(`${path}: 应不小于 ${schema.minimum}，实际为 ${value}`);
    }
    if (typeof schema.minLength === 'number' && typeof value === 'string' && [...value].length < schema.minLength) {
      out.push(`${path}: 长度应不少于 ${schema.minLength}，实际为 ${[...value].length}`);
    }
  }
  return out;
}

// Non-empty, not absolute (no "/" nor drive letter), no "\", "//" or NUL, no empty, "." or ".." segment.
export function isRelativeVaultPath(v: string): boolean {
  if (v === '' || v.startsWith('/') || /^[A-Za-z]:\//.test(v) || v.includes('\\') || v.includes('//') || v.includes('\0')) return false;
  return v.split('/').every((s) => s !== '' && s !== '.' && s !== '..');
}

const ALWAYS_HOST = new Set(['abs_path', 'absolute_path', 'vault_path']);
const PATH_LISTS = new Set(['rel_paths', 'stamped_md', 'ledger_files', 'missing', 'md', 'files', 'derived_md']);
const isPathKey = (k: string) => k === 'path' || k === 'paths' || k.endsWith('_path') || k.endsWith('_paths');
const ROOT_SPELLINGS = new Set(['', '/', './', '.']);

// True when some value under a path-like key names a host path.
export function leaksHostPath(value: unknown, key: string | null = null): boolean {
  if (Array.isArray(value)) {
    if (key !== null && (isPathKey(key) || PATH_LISTS.has(key))) {
      return value.some((x) => typeof x !== 'string' || !isRelativeVaultPath(x));
    }
    return value.some((x) => (isPlainObject(x) || Array.isArray(x)) && leaksHostPath(x, key));
  }
  if (isPlainObject(value)) return Object.entries(value).some(([k, v]) => leaksHostPath(v, k));
  if (typeof value !== 'string' || key === null) return false;
  if (ALWAYS_HOST.has(key)) return true;
  if (key === 'directory') return value !== '.' && !isRelativeVaultPath(value);
  if (key === 'parent_path') return !ROOT_SPELLINGS.has(value) && !isRelativeVaultPath(value);
  if (isPathKey(key)) return !isRelativeVaultPath(value);
  return false;
}
