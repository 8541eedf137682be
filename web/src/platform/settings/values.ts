// Setting values: null, text, boolean, finite number, dense lists and plain
// records of setting values. Admitted values are deep, frozen copies.

export type SettingValue = null | string | boolean | number | readonly SettingValue[] | { readonly [key: string]: SettingValue };

export type SettingValueRefusal =
  | 'non-finite-number'
  | 'unsupported-type'
  | 'cycle'
  | 'symbol-key'
  | 'sparse-array'
  | 'accessor-property'
  | 'non-plain-object';

export class SettingValueContractViolation extends Error {
  readonly code: SettingValueRefusal;
  constructor(code: SettingValueRefusal) {
    super(`Invalid setting value: ${code}`);
    this.name = 'SettingValueContractViolation';
    this.code = code;
  }
}

export function isPlainRecord(v: unknown): v is Record<string, unknown> {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

// Walks the candidate and either builds the frozen copy or reports why not.
// `path` holds the containers on the way down: a record may appear twice in a
// value, never inside itself.
function isolate(v: unknown, path: Set<object>): SettingValue {
  if (v === null || typeof v === 'string' || typeof v === 'boolean') return v;
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) throw new SettingValueContractViolation('non-finite-number');
    return v;
  }
  if (typeof v !== 'object') throw new SettingValueContractViolation('unsupported-type');
  if (path.has(v)) throw new SettingValueContractViolation('cycle');
  path.add(v);
  try {
    if (Array.isArray(v)) {
      if (Object.getPrototypeOf(v) !== Array.prototype) throw new SettingValueContractViolation('non-plain-object');
      if (Object.getOwnPropertySymbols(v).length > 0) throw new SettingValueContractViolation('symbol-key');
      const keys = Reflect.ownKeys(v) as string[];
      for (const k of keys) {
        if (k !== 'length' && !(String(Number(k)) === k && Number(k) >= 0 && Number(k) < v.length)) {
          throw new SettingValueContractViolation('unsupported-type');
        }
      }
      if (keys.length - 1 !== v.length) throw new SettingValueContractViolation('sparse-array');
      const out: SettingValue[] = [];
      for (let i = 0; i < v.length; i++) {
        const d = Object.getOwnPropertyDescriptor(v, String(i))!;
        if (!('value' in d) || !d.enumerable) throw new SettingValueContractViolation('accessor-property');
        out.push(isolate(d.value, path));
      }
      return Object.freeze(out);
    }
    if (!isPlainRecord(v)) throw new SettingValueContractViolation('non-plain-object');
    if (Object.getOwnPropertySymbols(v).length > 0) throw new SettingValueContractViolation('symbol-key');
    const out: Record<string, SettingValue> = {};
    for (const k of Object.getOwnPropertyNames(v)) {
      const d = Object.getOwnPropertyDescriptor(v, k)!;
      if (!('value' in d) || !d.enumerable) throw new SettingValueContractViolation('accessor-property');
      Object.defineProperty(out, k, { value: isolate(d.value, path), enumerable: true, writable: true, configurable: true });
    }
    return Object.freeze(out);
  } finally {
    path.delete(v);
  }
}

export function inspectSettingValueContract(v: unknown): SettingValueRefusal | undefined {
  try {
    isolate(v, new Set());
    return undefined;
  } catch (e) {
    if (e instanceof SettingValueContractViolation) return e.code;
    return 'unsupported-type';
  }
}

export function createImmutableSettingValue(v: unknown): SettingValue {
  try {
    return isolate(v, new Set());
  } catch (e) {
    if (e instanceof SettingValueContractViolation) throw e;
    throw new SettingValueContractViolation('unsupported-type');
  }
}

// The frozen copy, or undefined for a refused candidate.
export function isolateSettingValue(v: unknown): SettingValue | undefined {
  try {
    return createImmutableSettingValue(v);
  } catch {
    return undefined;
  }
}

export function isSettingValue(v: unknown): v is SettingValue {
  return inspectSettingValueContract(v) === undefined;
}

export function settingValuesEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b) || a === b) return true;
  if (Array.isArray(a) && Array.isArray(b)) {
    return a.length === b.length && a.every((x, i) => settingValuesEqual(x, b[i]));
  }
  if (isPlainRecord(a) && isPlainRecord(b)) {
    const ka = Object.keys(a).sort();
    const kb = Object.keys(b).sort();
    return ka.length === kb.length && ka.every((k, i) => k === kb[i] && settingValuesEqual(a[k], b[k]));
  }
  return false;
}

// Deep-freezes plain data in place (snapshots and events built here).
export function deepFreeze<T>(v: T): T {
  if (v !== null && typeof v === 'object' && !Object.isFrozen(v)) {
    Object.freeze(v);
    for (const k of Object.keys(v)) deepFreeze((v as Record<string, unknown>)[k]);
  }
  return v;
}
