// The native core's commands, typed from the generated contract (./commands.ts):
// invoke('search_query', { query, limit }) checks the command's name and its
// argument keys and types, and its answer has the type the command's row
// declares (CommandReplies). The shell's plug-ins are reached with invokeRaw.
import { invokeRaw, type InvokeOptions } from './bridge';
import { EarlyAnswers } from './early';
import type { CommandArgs, CommandName, CommandReplies, RawBytesCommand } from './commands';

export { invokeRaw, listen, type InvokeOptions, type Unlisten } from './bridge';
export { EarlyAnswers, forgetEarlyReads } from './early';
export { commandModes, type CommandArgs, type CommandMode, type CommandName, type CommandReplies } from './commands';

export type CommandResult<N extends CommandName> = CommandReplies[N];

// The arguments may be left out when the command has no required one.
type InvokeRest<N extends CommandName> = {} extends CommandArgs[N]
  ? [args?: CommandArgs[N], options?: InvokeOptions]
  : [args: CommandArgs[N], options?: InvokeOptions];

export function invoke<N extends CommandName>(name: N, ...rest: InvokeRest<N>): Promise<CommandResult<N>> {
  const [args, options] = rest;
  if (early.size > 0) {
    const sent = early.take(name);
    if (sent && args === undefined && options === undefined) return sent as Promise<CommandResult<N>>;
    for (const [read, writer] of Object.entries(EARLY_READS)) if (writer === name) early.drop(read);
  }
  if (options?.bytes && !rawBytesCommands.has(name)) {
    return Promise.reject(new Error(`${name} takes no raw bytes`));
  }
  return invokeRaw(name, args ?? {}, options) as Promise<CommandResult<N>>;
}

// The rows that take raw bytes beside their arguments; the others refuse them.
const rawBytesCommands: ReadonlySet<string> = new Set<RawBytesCommand>(['vault_file_write']);

// The shell's plug-ins, typed.
export * as plugins from './plugins';
export type { DirEntry, DragDropEvent, DownloadEvent, UpdateMetadata } from './plugins';
export type { PrismLangState } from './commands';

// The native reads the main window's first script sends before the interface has
// loaded (the interface language and the deck-language state the platform keeps),
// each with the command that writes what it reads. Each answer is taken once, by the
// first call of its command without arguments; a call of its writer, any other call
// of the read, or the end of the start-up (`forgetEarlyReads`) drops an answer not
// yet taken.
const EARLY_READS = { get_ui_locale: 'set_ui_locale', get_prism_lang_state: 'set_prism_lang_state' } as const;
export type EarlyRead = keyof typeof EARLY_READS;
const early = new EarlyAnswers();

export function invokeEarly(names: readonly EarlyRead[]): void {
  for (const name of names) early.send(name, () => invokeRaw(name, {}));
}
