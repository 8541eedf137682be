// The assistant's project tools: stamp files into the conversation's project,
// take them out again, and read a project's boundary. A project id must follow the
// core's rule before it names anything; paths stay Vault-relative.
import * as projects from '../../../workbench/projects';
import {
  CAP_PROJECT_RESOLVE,
  CAP_PROJECT_STAMP,
  CAP_PROJECT_UNSTAMP,
  invalidResult,
  okResult,
  type CapabilityHandler,
} from './contract';
import type { HandlerEnv } from './environment';

const NO_VAULT = '当前没有打开的 Vault';
const BAD_ID = 'project_id must name a project: "proj-" followed by letters, digits, "-" or "_".';
const BAD_PATHS = 'rel_paths must be a list of Vault-relative paths (strings).';
const BAD_VIA = `via must be one of ${projects.PROVENANCE_VIA.join(', ')}.`;

const stringList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');

export function projectHandlers(env: HandlerEnv, root: () => string): Array<[string, CapabilityHandler]> {
  const guard = (h: CapabilityHandler): CapabilityHandler => async (call, d) => {
    if (env.vaultPath === '') return invalidResult(NO_VAULT);
    if (!projects.isValidProjectId(call.arguments.project_id)) return invalidResult(BAD_ID);
    return h(call, d);
  };
  return [
    [
      CAP_PROJECT_STAMP,
      guard(async (call) => {
        const a = call.arguments;
        if (!stringList(a.rel_paths)) return invalidResult(BAD_PATHS);
        if (!projects.PROVENANCE_VIA.includes(a.via as projects.ProvenanceVia)) return invalidResult(BAD_VIA);
        const r = await projects.addRelPathsToProject(root(), a.project_id as string, a.rel_paths, a.via as projects.ProvenanceVia, env.settings);
        return okResult({
          added: r.added,
          blocked_private: r.blocked_private,
          missing: r.missing,
          stamped_md: r.stamped_md,
          ledger_files: r.ledger_files,
          rejected: r.rejected,
        });
      }),
    ],
    [
      CAP_PROJECT_UNSTAMP,
      guard(async (call) => {
        const a = call.arguments;
        if (!stringList(a.rel_paths)) return invalidResult(BAD_PATHS);
        const r = await projects.unstampMdFromProject(root(), a.project_id as string, a.rel_paths, env.settings);
        return okResult({ removed: r.removed, cleared_key: r.cleared_key, missing: r.missing, rejected: r.rejected });
      }),
    ],
    [
      CAP_PROJECT_RESOLVE,
      guard(async (call) => {
        const answer = await projects.resolveProjectCapability(root(), call.arguments.project_id as string);
        return answer ? okResult(answer) : invalidResult(`The project ${String(call.arguments.project_id)} does not exist.`);
      }),
    ],
  ];
}
