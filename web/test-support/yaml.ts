// A window loads the YAML reader during its start-up; the tests read and write
// records without one, so it is loaded before a test file runs.
import { loadYaml } from '../src/base/yaml';

await loadYaml();
