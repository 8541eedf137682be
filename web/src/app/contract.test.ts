// The answers of the native core's commands keep the types their rows declare:
// no `as` cast (nor `<T>` assertion) of an invoke() result anywhere in web/src,
// with or without await, parentheses, `!` or a .catch()/.finally() in between;
// and core commands go through the typed invoke(), never through invokeRaw().
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const ROOT = resolve(__dirname, '..');

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : /\.tsx?$/.test(n) && !/\.test\.tsx?$/.test(n) ? [p] : [];
  });
}

function calleeName(call: ts.CallExpression): string | undefined {
  const e = call.expression;
  if (ts.isIdentifier(e)) return e.text;
  if (ts.isPropertyAccessExpression(e)) return e.name.text;
  return undefined;
}

// The invoke() call whose result `e` is, looking through what keeps that result.
function invokeUnder(e: ts.Expression): ts.CallExpression | undefined {
  for (;;) {
    if (ts.isParenthesizedExpression(e) || ts.isAwaitExpression(e) || ts.isNonNullExpression(e)) {
      e = e.expression;
    } else if (
      ts.isCallExpression(e) &&
      ts.isPropertyAccessExpression(e.expression) &&
      (e.expression.name.text === 'catch' || e.expression.name.text === 'finally')
    ) {
      e = e.expression.expression;
    } else if (ts.isCallExpression(e) && calleeName(e) === 'invoke') {
      return e;
    } else {
      return undefined;
    }
  }
}

// Every cast of an invoke() result and every core command sent through invokeRaw(), as "file:line: text".
function contractBreaches(fileName: string, text: string): string[] {
  const source = ts.createSourceFile(fileName, text, ts.ScriptTarget.Latest, true, fileName.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const out: string[] = [];
  const at = (n: ts.Node) => `${fileName}:${source.getLineAndCharacterOfPosition(n.getStart()).line + 1}: ${n.getText().slice(0, 100)}`;
  const visit = (n: ts.Node): void => {
    if ((ts.isAsExpression(n) || ts.isTypeAssertionExpression(n)) && invokeUnder(n.expression) && !ts.isConstTypeReference(n.type)) {
      out.push(at(n));
    }
    if (ts.isCallExpression(n) && calleeName(n) === 'invokeRaw') {
      const first = n.arguments[0];
      if (first && ts.isStringLiteralLike(first) && !first.text.startsWith('plugin:')) out.push(at(n));
    }
    ts.forEachChild(n, visit);
  };
  visit(source);
  return out;
}

describe('the command contract in web/src', () => {
  it('finds the casts it is meant to find', () => {
    const sample = [
      "const a = invoke('greet', { name }) as Promise<string>;",
      "const b = (await invoke('crystal_index_health')) as Health;",
      "const c = (await invoke('get_ui_locale').catch(() => null)) as string | null;",
      "const d = (await ipc.invoke('test_ping')!) as string;",
      "const e = invokeRaw('search_query', { query });",
      "const ok1 = (await invoke('greet', { name })).length as number;",
      "const ok2 = invokeRaw('plugin:fs|read_file', { path });",
      "const ok3 = (await invoke('test_ping')) satisfies string;",
    ].join('\n');
    expect(contractBreaches('sample.ts', sample).map((l) => l.split(':')[1])).toEqual(['1', '2', '3', '4', '5']);
  });

  it('no invoke() result is cast, and core commands are sent typed', () => {
    const found: string[] = [];
    for (const file of files(ROOT)) found.push(...contractBreaches(relative(ROOT, file), readFileSync(file, 'utf8')));
    expect(found).toEqual([]);
  });
});
