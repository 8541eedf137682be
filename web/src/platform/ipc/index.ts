// The native core's commands, typed from the generated contract (./commands.ts):
// invoke('search_query', { query, limit }) checks the command's name and its
// argument keys and types, and its answer has the type the command's row
// declares (CommandReplies). The shell's plug-ins are reached with invokeRaw.
import { invokeRaw, type InvokeOptions } from './bridge';
import type { CommandArgs, CommandName, CommandReplies, RawBytesCommand } from './commands';

export { invokeRaw, listen, type InvokeOptions, type Unlisten } from './bridge';
export { commandModes, type CommandArgs, type CommandMode, type CommandName, type CommandReplies } from './commands';

export type CommandResult<N extends CommandName> = CommandReplies[N];

// The arguments may be left out when the command has no required one.
type InvokeRest<N extends CommandName> = {} extends CommandArgs[N]
  ? [args?: CommandArgs[N], options?: InvokeOptions]
  : [args: CommandArgs[N], options?: InvokeOptions];

export function invoke<N extends CommandName>(name: N, ...rest: InvokeRest<N>): Promise<CommandResult<N>> {
  const [args, options] = rest;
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
