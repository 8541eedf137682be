#!/usr/bin/env node
// Runs the cloud stand-in as its own process for tests in other languages:
//   node tests/cloud-standin/main.mjs ['{"apiKey":"…","lifetimeMs":…}']
// prints one JSON line {url, port, apiKey, controlToken} and serves until its
// standard input closes (or its own time or request bound ends it). The control
// routes under /__standin/ (scenario, fail-next, log, reset) need the header
// X-Standin-Token with the printed token.
import { startCloudStandin } from './standin.mjs';

const opts = process.argv[2] ? JSON.parse(process.argv[2]) : {};
const s = await startCloudStandin(opts);
process.stdout.write(`${JSON.stringify({ url: s.url, port: s.port, apiKey: s.apiKey, controlToken: s.controlToken, presentationBase: s.presentationBase })}\n`);
const stop = () => s.close().then(() => process.exit(0));
process.stdin.on('end', stop);
process.stdin.on('close', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
