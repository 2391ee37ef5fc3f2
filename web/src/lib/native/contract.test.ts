// The typed commands, the event and argument records and the fake bridge's answers against
// contract.json, the core's own description of its commands, events and records (a test of the
// core writes and checks the same file). A name or key renamed on either side fails here or there.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { Channel } from '$lib/shell/core';
import { DEFAULT_ANSWERS } from '../../../tests/support/fake-bridge';
import * as sessionCommands from './commands';
import * as fileCommands from './file-commands';
import contract from './contract.json';
import { NOT_FROM_THIS_CORE } from '../../../tests/support/contract';

const here = path.dirname(fileURLToPath(import.meta.url));
const commands = { ...sessionCommands, ...fileCommands };

interface Recorded {
  cmd: string;
  args: Record<string, unknown>;
}

function recordCalls(): Recorded[] {
  const calls: Recorded[] = [];
  vi.stubGlobal('window', {
    __PV_INTERNALS__: {
      invoke: (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        return Promise.resolve(null);
      },
      transformCallback: () => 1,
      unregisterCallback: () => {}
    }
  });
  return calls;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

/** One call of each typed command, with every value present. */
const SAMPLE_CALLS: Record<keyof typeof commands, () => Promise<unknown>> = {
  authState: () => commands.authState(),
  syncAuthToken: () => commands.syncAuthToken('tok', 'a@b.c'),
  multiOpen: () =>
    commands.multiOpen({
      sessionId: 's-1',
      targetDeviceId: 'd-1',
      targetLabel: 'Desk',
      args: { mode: 'ticket', org_id: 'o', device_id: 'd-1' },
      onVideo: new Channel()
    }),
  multiClose: () => commands.multiClose('s-1'),
  multiHostControl: () => commands.multiHostControl('s-1', { kind: 'reboot' }),
  setNativeDecode: () => commands.setNativeDecode('s-1', true),
  multiSendInput: () => commands.multiSendInput('s-1', { kind: 'TypeChar', text: 'a' }),
  multiSetNativeAudio: () => commands.multiSetNativeAudio(true),
  nativeWsInfo: () => commands.nativeWsInfo(),
  setKeyboardCapture: () => commands.setKeyboardCapture('s-1', true),
  logDiagnostic: () => commands.logDiagnostic('line'),
  deleteToTrash: () => commands.deleteToTrash(['/tmp/a']),
  multiFileOp: () => commands.multiFileOp('s-1', { request_id: 1, op: { kind: 'GetHomeDir' } }),
  multiFileUploadChunk: () => commands.multiFileUploadChunk('s-1', 1, 0, Uint8Array.of(1, 2)),
  multiFileDownloadCredit: () => commands.multiFileDownloadCredit('s-1', 1, 4096),
  readLocalClipboardFiles: () => commands.readLocalClipboardFiles(),
  setClipboardFiles: () => commands.setClipboardFiles(['/tmp/a']),
  savedHostPasswordSet: () => commands.savedHostPasswordSet('123', 'pw'),
  savedHostPasswordGet: () => commands.savedHostPasswordGet('123')
};

function jsonTypeOf(value: unknown): string {
  if (value === null) return 'null';
  if (value instanceof Channel) return 'channel';
  // The shell's bridge carries a typed array under `bytes` beside the JSON, as bytes.
  if (value instanceof Uint8Array) return 'bytes';
  if (Array.isArray(value)) return value.length ? `${jsonTypeOf(value[0])}[]` : 'array';
  return typeof value === 'object' ? 'object' : typeof value;
}

/** Whether `value` is what the core reads as `type` ("string", "string|null", "number[]", ...). */
function fits(value: unknown, type: string): boolean {
  const actual = jsonTypeOf(value);
  return type.split('|').some((t) => t === actual || (actual === 'array' && t.endsWith('[]')));
}

describe('typed commands', () => {
  test.each(Object.keys(SAMPLE_CALLS) as (keyof typeof commands)[])(
    '%s names a command of the core and sends exactly its keys, each of its type',
    async (name) => {
      const calls = recordCalls();
      await SAMPLE_CALLS[name]();
      expect(calls).toHaveLength(1);
      const { cmd, args } = calls[0]!;
      const declared = (contract.commands as Record<string, Record<string, string> | undefined>)[cmd];
      if (!declared) throw new Error(`${cmd} is not a command of the core`);
      expect(Object.keys(args).sort()).toEqual(Object.keys(declared).sort());
      for (const [key, type] of Object.entries(declared)) {
        expect(fits(args[key], type), `${cmd}.${key}: ${jsonTypeOf(args[key])} is not ${type}`).toBe(true);
      }
    }
  );

  test('every typed command has its sample call above', () => {
    const exported = Object.entries(commands)
      .filter(([, v]) => typeof v === 'function')
      .map(([k]) => k);
    expect(exported.sort()).toEqual(Object.keys(SAMPLE_CALLS).sort());
  });

  test("the fake bridge's default answers are for commands the core has", () => {
    const own = Object.keys(DEFAULT_ANSWERS).filter((cmd) => !cmd.startsWith('plugin:'));
    expect(own.filter((cmd) => !(cmd in contract.commands))).toEqual([]);
    // The signed-out account it answers has the keys the core's account view writes.
    const auth = DEFAULT_ANSWERS.auth_state as { result: Record<string, unknown> };
    expect(Object.keys(auth.result).sort()).toEqual([...contract.records.AuthStateView].sort());
  });
});

// ---- Event and argument records ----------------------------------------------------------------------------

const program = ts.createProgram(
  ['events.ts', 'records.ts'].map((f) => path.join(here, f)),
  { strict: true, noEmit: true, skipLibCheck: true }
);
const checker = program.getTypeChecker();

/** The type declared as `name` (an interface or a type alias) in a source file of this folder. */
function declaredType(file: string, name: string): { type: ts.Type; at: ts.Node } {
  const source = program.getSourceFile(path.join(here, file))!;
  const decl = source.statements.find(
    (s): s is ts.InterfaceDeclaration | ts.TypeAliasDeclaration =>
      (ts.isInterfaceDeclaration(s) || ts.isTypeAliasDeclaration(s)) && s.name.text === name
  );
  if (!decl) throw new Error(`no type ${name} in ${file}`);
  return { type: checker.getTypeAtLocation(decl), at: decl };
}

/** The property names of a type, and for each the property names of its object type (else null). */
function shapeOf(type: ts.Type, at: ts.Node): Map<string, string[] | null> {
  const shape = new Map<string, string[] | null>();
  for (const prop of type.getProperties()) {
    const t = checker.getNonNullableType(checker.getTypeOfSymbolAtLocation(prop, at));
    shape.set(prop.name, (t.flags & ts.TypeFlags.Object) !== 0 ? t.getProperties().map((p) => p.name) : null);
  }
  return shape;
}

function interfaceShape(file: string, name: string): Map<string, string[] | null> {
  const { type, at } = declaredType(file, name);
  return shapeOf(type, at);
}

/** A union of tagged records as {tag text: the other keys}. */
function variantsOf(file: string, name: string, tag: string): Map<string, string[]> {
  const { type, at } = declaredType(file, name);
  const variants = new Map<string, string[]>();
  for (const member of type.isUnion() ? type.types : [type]) {
    const tagSymbol = member.getProperty(tag);
    if (!tagSymbol) throw new Error(`a variant of ${name} has no ${tag}`);
    const tagType = checker.getTypeOfSymbolAtLocation(tagSymbol, at);
    if (!tagType.isStringLiteral()) throw new Error(`${name}.${tag} is not a literal`);
    const keys = member.getProperties().map((p) => p.name).filter((k) => k !== tag);
    variants.set(tagType.value, keys);
  }
  return variants;
}

describe('event records', () => {
  const payloads = interfaceShape('events.ts', 'SessionEventPayloads');
  const events = contract.events as Record<string, string[]>;

  test('the front end listens to every event the core sends, by its name', () => {
    const listened = [...payloads.keys()].filter((e) => !NOT_FROM_THIS_CORE.has(e));
    expect(listened.sort()).toEqual(Object.keys(events).sort());
  });

  test.each(Object.keys(events))('%s: the payload record has the keys the core writes', (event) => {
    expect(payloads.get(event)?.slice().sort()).toEqual([...(events[event] ?? [])].sort());
  });

  test('the policy record has the seven flags the core writes', () => {
    const policy = interfaceShape('events.ts', 'EffectivePolicy');
    expect([...policy.keys()].sort()).toEqual(contract.effective_policy.slice().sort());
    expect(contract.effective_policy).toHaveLength(7);
  });

});

// ---- Records ----------------------------------------------------------------------------------

type RecordDescription = string[] | { tag: string; variants: Record<string, string[]> };

describe('records', () => {
  const records = contract.records as Record<string, RecordDescription>;

  /** The front end's name of a record where it differs from the core's. */
  const frontName: Record<string, string> = { AuthStateView: 'AuthState' };

  test.each(Object.keys(records))('%s has the keys the core reads and writes', (coreName) => {
    const described = records[coreName]!;
    const name = frontName[coreName] ?? coreName;
    if (Array.isArray(described)) {
      expect([...interfaceShape('records.ts', name).keys()].sort()).toEqual([...described].sort());
      return;
    }
    // The front end writes or reads some variants only; each of those must be the core's.
    const variants = variantsOf('records.ts', name, described.tag);
    expect(variants.size).toBeGreaterThan(0);
    for (const [tag, keys] of variants) {
      expect(described.variants[tag], `${name} ${tag} is not a variant of the core`).toBeDefined();
      expect(keys.sort(), `${name} ${tag}`).toEqual([...described.variants[tag]!].sort());
    }
  });

});
