// A loopback stand-in for the cloud service, for tests only. It speaks the task
// protocol (submit, poll, stream, result bytes, cancel, aux, atlas activation),
// the embedding routes (deterministic hashed bag-of-words vectors) and a few
// small routes, checks every request strictly (bearer key, content type, known
// keys) and records every request it receives (method, URL, headers, body).
//
// Tasks play scripted scenarios: a list of frames emitted one by one, a final
// status, a terminal result, and fault switches (drop the stream after seq k,
// end it quietly, duplicate or reorder frames, heartbeats, 5xx bursts, gone
// results, stuck tasks, silent streams). It listens on 127.0.0.1 only and stops by itself after
// a bounded number of requests or a bounded time.
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import zlib, { deflateSync } from 'node:zlib';

const TASK_SUBMIT_KEYS = new Set(['name', 'params', 'stable_event_id', 'namespace', 'nonce', 'run_id', 'step_n', 'session_id', 'push_enabled', 'locale']);
const MAX_BODY = 8 * 1024 * 1024;
export const STANDIN_MODEL_ID = 'standin-bow-64';
const DIM = 64;

/** Deterministic unit vector of the words of a text (hashed bag of words). */
export function bagOfWordsVector(text) {
  const v = new Array(DIM).fill(0);
  for (const word of String(text).toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? []) {
    const h = createHash('sha256').update(word).digest();
    v[h[0] % DIM] += h[1] & 1 ? 1 : -1;
  }
  const norm = Math.hypot(...v) || 1;
  return v.map((x) => x / norm);
}

function bytesVector(base64) {
  const h = createHash('sha256').update(String(base64)).digest();
  const v = Array.from({ length: DIM }, (_, i) => (h[i % h.length] - 127.5) / 127.5);
  const norm = Math.hypot(...v) || 1;
  return v.map((x) => x / norm);
}

// A real PNG of w by h pixels in two colours (a diagonal split), for the image routes.
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
export function testPng(w = 64, h = 36, a = [0x2f, 0x66, 0x88], b = [0xf2, 0xa1, 0x4b]) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = [0];
    for (let x = 0; x < w; x++) row.push(...(x / w + y / h < 1 ? a : b));
    rows.push(Buffer.from(row));
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}
const PNG_HEAD = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/** The scenario of a task when none was scripted: echo the message in three chunks. */
function echoScenario(params) {
  const message = isObject(params) && typeof params.message === 'string' ? params.message : '';
  const answer = `Echo: ${message}`;
  const third = Math.ceil(answer.length / 3) || 1;
  const chunks = [answer.slice(0, third), answer.slice(third, 2 * third), answer.slice(2 * third)].filter((c) => c);
  return { frames: chunks.map((content) => ({ type: 'text', content })), status: 'done', result: { response_text: answer } };
}

/** A capture note for a Rived Evor submission: a note in "Rived Evor/" and, for files, an asset. */
function captureScenario(params) {
  const p = isObject(params) ? params : {};
  const name = String(p.filename ?? 'capture').replace(/\.[^.]*$/, '').replace(/[^\p{L}\p{N}_-]+/gu, '_') || 'capture';
  const isFile = p.ext !== '' && p.ext !== 'txt';
  const text = p.ext === '' || p.ext === 'txt' ? Buffer.from(String(p.content ?? ''), 'base64').toString('utf8') : '';
  const carrier = p.mode ?? (isFile ? 'image' : text.startsWith('http') ? 'web' : 'text');
  const asset = isFile ? `Rived Evor/Assets/${p.filename}` : undefined;
  const stamp = new Date().toISOString();
  const markdown = [
    '---', 'type: capture', 'status: raw', 'confidence: 0.5', `title: "Capture of ${name}"`, `created_at: ${stamp}`,
    `sarv:carrier_type: ${carrier}`, `sarv:capture_platform: ${p.device_platform ?? 'unknown'}`, 'domain: [Captures]', 'user:tags: [inbox, standin]',
    ...(asset ? [`sarv:original_file: "[[${asset}]]"`] : []),
    ...(p.note ? [`user:note: ${JSON.stringify(p.note)}`] : []),
    'lineage:', '  source: Web_Clipping · standin', '---', `# Capture of ${name}`, '', '#inbox #standin', '', `**Summary**: A captured ${carrier} item. It was filed by the stand-in.`, '',
  ].join('\n');
  return { frames: [{ type: 'progress', content: 'reading' }], status: 'done', result: { status: 'success', markdown, crystal_path: `Rived Evor/${name}.md`, ...(asset ? { asset_path: asset } : {}), preview: `Captured ${name}` } };
}

/** The crystal the stand-in composes for a note or a media file (front matter as the service writes it). */
function standinCrystal(body) {
  const text = typeof body.content === 'string' ? body.content : '';
  const domain = /(?:^|\n)Domain: *([^\n^]+)/.exec(text)?.[1]?.trim() ?? (body.file_data ? 'Images' : 'General');
  const title = /^# +(.+?)(?: \^p\d+)?$/m.exec(text)?.[1] ?? `Crystal of ${body.filename}`;
  const cited = [...text.matchAll(/\^p(\d+)/g)].slice(0, 2).map((m) => `^p${m[1]}`).join(' ');
  return [
    '---', 'type: crystal', 'status: crystallized', 'confidence: 0.5', `domain: [${domain}]`, `title: ${JSON.stringify(title)}`,
    `created_at: ${new Date().toISOString()}`, 'lineage:', '  source: Human_Direct_Input · standin', '  parent_ids: []',
    `sarv:connections: [${domain.toLowerCase().replace(/[^a-z0-9]+/g, '-')}-thinking]`,
    `sarv:origin_source: ${JSON.stringify(`[[${body.origin_path}]]`)}`, ...(body.file_data ? [`sarv:original_file: ${JSON.stringify(body.origin_path)}`] : []),
    '---', `## ${title}`, '', `The essence of **${body.filename}**${cited ? ` (${cited})` : ''}.`, '',
  ].join('\n');
}

// A small PNG (96 × 64, a gradient) for image generation results, built with real CRCs.
function makePng(width, height) {
  const chunk = (kind, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(kind, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body) >>> 0);
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set([(x * 255) / width, 90 + (y * 120) / height, 200 - (x * 100) / width], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}
const TINY_PNG = makePng(96, 64);

/**
 * The result of an "image.generate" task: the bytes (base64 `bytes`, else a tiny PNG,
 * padded with zero bytes up to `size`), the MIME type, the declared length, and the
 * meta.json auxiliary file (keys overridden or added by `meta`).
 */
function imageResult(image, submission) {
  let bytes = image.bytes ? Buffer.from(image.bytes, 'base64') : TINY_PNG;
  if (image.size && image.size > bytes.length) bytes = Buffer.concat([bytes, Buffer.alloc(image.size - bytes.length)]);
  const mime = image.mime ?? 'image/png';
  const meta = {
    contract_version: '0.1',
    mime_type: mime,
    byte_length: bytes.length,
    sha256: createHash('sha256').update(bytes).digest('hex'),
    model_used: 'standin-image-1',
    fallback_taken: false,
    capability_version: '1',
    policy_decision: 'allow',
    policy_ref: 'standin-policy',
    ...(image.meta ?? {}),
  };
  void submission;
  return { bytes, mime, meta, declaredLength: image.declaredLength };
}

export const IMAGE_ACCEPTANCE = {
  contract_version: '0.1',
  capability_id: 'image.generate',
  capability_version: '1',
  manifest_digest: null,
  policy_decision: 'allow',
  policy_ref: 'standin-policy',
};

/**
 * Starts the stand-in.
 * @param {object} [opts]
 * @param {string} [opts.apiKey]      the only key accepted (default "standin-key")
 * @param {number} [opts.port]        0 = any free port
 * @param {number} [opts.maxRequests] the server closes after this many requests (default 20000)
 * @param {number} [opts.lifetimeMs]  the server closes after this long (default 15 minutes)
 * @param {number} [opts.frameIntervalMs] default time between two frames of a task (default 5)
 * @param {boolean} [opts.imageGenerate] the manifest also lists the cloud capability "image.generate"
 * @param {boolean} [opts.projectTools] the manifest also lists the project capabilities (stamp, unstamp, resolve)
 */
const obj = (properties, required = []) => ({ type: 'object', properties, required });
const capability = (id, side_effects, summary, input_schema) => ({
  id,
  version: '1',
  execution_locus: 'client',
  side_effects,
  vault_aware: true,
  display: { name: id, summary },
  input_schema,
  _render: { md: `# ${id}\n\n${summary}\n`, yaml: `id: ${id}\nside_effects: ${side_effects}\n` },
});
const STANDIN_CAPABILITIES = [
  capability('sarv.cognitive.recall', 'read', 'Recall notes related to a query', obj({ protocol_version: { type: 'string' }, query: { type: 'string' }, profiles: { type: 'array', items: { type: 'string' } }, limit: { type: 'integer' } }, ['query'])),
  capability('sarv.vault.list', 'read', 'List a folder of the Vault', obj({ directory: { type: 'string' }, depth: { type: 'integer' }, limit: { type: 'integer' }, cursor: { type: ['string', 'null'] } })),
  capability('sarv.vault.read', 'read', 'Read a note of the Vault', obj({ path: { type: 'string', minLength: 1 }, line_start: { type: 'integer' }, max_lines: { type: 'integer' } }, ['path'])),
  capability('sarv.vault.write', 'write', 'Write a note into the Vault', obj({ path: { type: 'string', minLength: 1 }, content: { type: 'string' }, operation: { type: 'string' }, expected_revision: { type: ['string', 'null'] }, vault_context: obj({ namespace: { type: 'string' } }) }, ['path', 'content'])),
  capability('sarv.vault.append', 'write', 'Append to a note of the Vault', obj({ path: { type: 'string', minLength: 1 }, content: { type: 'string' }, operation: { type: 'string' }, expected_revision: { type: ['string', 'null'] }, vault_context: obj({ namespace: { type: 'string' } }) }, ['path', 'content'])),
];
const PROJECT_CAPABILITIES = [
  capability('sarv.project.stamp', 'write', 'Add Vault files to a project', obj({ project_id: { type: 'string' }, rel_paths: { type: 'array', items: { type: 'string' } }, via: { type: 'string', enum: ['pick', 'folder', 'drag', 'import', 'recall', 'born', 'agent'] } }, ['project_id', 'rel_paths', 'via'])),
  capability('sarv.project.unstamp', 'write', 'Take Vault files out of a project', obj({ project_id: { type: 'string' }, rel_paths: { type: 'array', items: { type: 'string' } } }, ['project_id', 'rel_paths'])),
  capability('sarv.project.resolve', 'read', "Read a project's boundary", obj({ project_id: { type: 'string' } }, ['project_id'])),
];
export const STANDIN_MANIFEST = { capabilities: STANDIN_CAPABILITIES, count: STANDIN_CAPABILITIES.length, protocol_version: '1', generated_at: '2026-12-01T00:00:00Z' };

// ---- Vized -------------------------------------------------------------------------------
const PRISM_REFINE_KEYS = new Set(['command', 'full_deck_markdown', 'current_slide_index', 'theme', 'lang', 'image_style', 'memory_context', 'layout_catalog', 'conversation_history', 'attachments']);
const PRISM_GENERATE_KEYS = new Set(['description', 'input_notes', 'theme', 'slide_count', 'lang', 'image_style', 'memory_context', 'layout_catalog', 'conversation_history', 'attachments']);

// A design that passes every gate (theme variables only, no inline literal styles).
const GOOD_DESIGN = (title) => `<div data-prism-slot="title" style="font-family: var(--prism-font-heading); color: var(--prism-color-heading)"><h1>${title}</h1></div>`;
// A design the contrast gate refuses (grey on white), with no naked values elsewhere.
const BAD_DESIGN = (title) => `<div style="color: #777777; background-color: #FFFFFF"><h1>${title}</h1></div>`;

/** The default deck generation: three slides; slide 1 passes the gates, slide 2 fails and is repaired, slide 3 fails for good. */
function prismGenerateScenario(params) {
  const p = isObject(params) ? params : {};
  const topic = String(p.description || 'From your notes').slice(0, 60) || 'Deck';
  const titles = [topic, 'What we found', 'Next steps'];
  const md = ['---', `title: "${topic.replace(/"/g, '')}"`, `theme: ${p.theme || 'obsidian'}`, '---', '', ...titles.flatMap((t, i) => [`<!-- layout: ${i === 0 ? 'title-hero' : 'default'} -->`, `<!-- image-prompt: a picture of ${t} -->`, '', `# ${t}`, '', `Point ${i + 1} about ${topic}.`, '', ...(i < 2 ? ['---', ''] : [])])].join('\n');
  const png = 'base64:' + testPng(64, 36).toString('base64');
  const frames = [
    { type: 'status', agent: 'director', message: 'Planning the deck' },
    { type: 'status', agent: 'copy', message: 'Writing the slides' },
    { type: 'content', md },
    ...titles.map((_, i) => ({ type: 'intent_ready', slide_index: i + 1, layout_skill: 'hero', slide_type: 'content', render_path: 'generative' })),
    { type: 'html_progress', slide_index: 1, html: '<div style="font-family: var(--prism-font-heading)"><h1>' },
    ...titles.map((_, i) => ({ type: 'html_ready', slide_index: i + 1, aux_name: `slide_${i + 1}.html` })),
    { type: 'status', agent: 'visual', message: 'Drawing the pictures' },
    ...titles.map((t, i) => ({ type: 'image_ready', slide_index: i + 1, aux_name: `image_${i + 1}.png`, prompt: `a picture of ${t}` })),
    { type: 'progress', percent: 90, message: 'Putting it together' },
  ];
  const aux = { 'deck.md': md, 'slide_1.html': GOOD_DESIGN(titles[0]), 'slide_2.html': BAD_DESIGN(titles[1]), 'slide_3.html': BAD_DESIGN(titles[2]) };
  titles.forEach((_, i) => (aux[`image_${i + 1}.png`] = png));
  const manifest = { title: topic, slide_count: 3, deck_md_aux: 'deck.md', slides: titles.map((_, i) => ({ index: i + 1, html_aux: `slide_${i + 1}.html`, image_aux: `image_${i + 1}.png`, prompt: `a picture of ${titles[i]}` })) };
  return { frames, status: 'done', aux, result: manifest, frameIntervalMs: 250 };
}

/** A repair: slide 2 gets a passing design, any other slide none (it falls back to native). */
function prismRenderPageScenario(params) {
  const index = isObject(params) && isObject(params.page_intent) ? params.page_intent.index : 0;
  return { frames: [{ type: 'progress' }], status: 'done', result: { html: index === 2 ? GOOD_DESIGN(String(params.page_intent.copy_title ?? 'Repaired')) : '' } };
}

/** The default director reply: the deck text with the current slide's title changed, and a "modified" frame. */
function defaultPrismReply(path, body) {
  if (path.endsWith('generate')) {
    const md = `---\ntitle: "${String(body.description ?? 'Deck').replace(/"/g, '').slice(0, 60)}"\ntheme: obsidian\n---\n\n# ${body.description}\n\nGenerated.\n\n---\n\n# Two\n\nMore.\n\n---\n\n# Three\n\nEnd.\n`;
    return { frames: [{ type: 'status', agent: 'director', message: 'Generating' }, { type: 'content', text: md }, { type: 'done', summary: 'Deck generated' }] };
  }
  const before = String(body.full_deck_markdown ?? '');
  const i = Number(body.current_slide_index ?? 0);
  let n = -1;
  const after = before.replace(/^# (.*)$/gm, (m, t) => (++n === i ? `# ${t} (refined)` : m));
  return { frames: [
    { type: 'status', agent: 'copy', message: 'Rewriting the slide' },
    { type: 'progress', percent: 50, message: 'Halfway' },
    { type: 'content', text: after },
    { type: 'modified', slides_changed: [i + 1], before_snapshot: before, summary: `Refined slide ${i + 1}` },
    { type: 'done', summary: 'Refined.' },
  ] };
}

/** Writes a director reply as data lines, one frame per delay (frames may carry their own delayMs). */
function streamDataLines(res, reply) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
  const frames = reply.frames ?? [];
  let i = 0;
  let closed = false;
  res.on('close', () => (closed = true));
  const next = () => {
    if (closed) return;
    if (i >= frames.length) {
      if (reply.doneMarker !== false) res.write('data: [DONE]\n\n');
      return res.end();
    }
    const { delayMs, ...f } = frames[i++];
    setTimeout(() => {
      if (closed) return;
      res.write(`: keep-alive\n\ndata: ${JSON.stringify(f)}\n\n`);
      next();
    }, delayMs ?? reply.intervalMs ?? 20).unref();
  };
  next();
}

export async function startCloudStandin(opts = {}) {
  const apiKey = opts.apiKey ?? 'standin-key';
  const maxRequests = opts.maxRequests ?? 20000;
  const lifetimeMs = opts.lifetimeMs ?? 15 * 60 * 1000;
  const frameIntervalMs = opts.frameIntervalMs ?? 5;
  const controlToken = randomBytes(16).toString('hex');

  /** @type {Array<{method:string,url:string,headers:Record<string,string|string[]|undefined>,body:string}>} */
  const log = [];
  const scenarios = [];
  const tasks = new Map();
  const failNext = { submit: 0, poll: 0, stream: 0, result: 0 };
  const failWith = { submit: null, poll: null, stream: null, result: null };
  const extraRoutes = new Map();
  let requests = 0;
  let nextTask = 1;

  function makeTask(submission) {
    const isImage = submission.name === 'image.generate';
    const scenario =
      scenarios.shift() ??
      (isImage
        ? { frames: [{ type: 'progress' }], status: 'done', image: {} }
        : submission.name === 'black_hole.ingest'
          ? captureScenario(submission.params)
          : submission.name === 'prism.generate'
            ? prismGenerateScenario(submission.params)
            : submission.name === 'prism.render_page'
              ? prismRenderPageScenario(submission.params)
              : echoScenario(submission.params));
    const id = `task-${String(nextTask++).padStart(4, '0')}-${randomBytes(4).toString('hex')}`;
    const frames = (scenario.frames ?? []).map((f, i) => ({ ...f, seq: i + 1 }));
    const status = scenario.status ?? 'done';
    const terminalType = { done: 'done', failed: 'error', cancelled: 'cancelled', requires_action: 'done' }[status];
    if (terminalType && scenario.terminalFrame !== false && !scenario.stuck) {
      const t = { type: terminalType, seq: frames.length + 1 };
      if (terminalType === 'error') t.message = scenario.errorMessage ?? 'task failed';
      frames.push(t);
    }
    const task = {
      id,
      submission,
      scenario,
      frames,
      created: Date.now(),
      interval: scenario.frameIntervalMs ?? frameIntervalMs,
      finalStatus: status,
      cancelled: false,
      result: scenario.result === undefined ? null : scenario.result,
      resultRef: scenario.result === undefined || scenario.result === null ? (scenario.resultRef ?? null) : (scenario.resultRef ?? `ref-${id}`),
      consumed: false,
      waiters: new Set(),
    };
    if (isImage && scenario.image) {
      task.image = imageResult(scenario.image, submission);
      task.resultRef = `ref-${id}`;
    }
    tasks.set(id, task);
    // Frames come out one per interval (all at once for an interval of 0).
    task.out = task.interval === 0 ? frames.length : 0;
    for (let i = 1; i <= frames.length && task.interval > 0; i++) {
      setTimeout(() => {
        task.out = i;
        wake(task);
      }, task.interval * i).unref();
    }
    return task;
  }

  function wake(task) {
    for (const w of [...task.waiters]) w();
  }

  // Frames of the task available now.
  function emitted(task) {
    if (task.cancelled) return task.frames.slice(0, task.cancelledAt).concat([{ type: 'cancelled', seq: task.cancelledAt + 1 }]);
    return task.frames.slice(0, task.out);
  }

  function status(task) {
    if (task.cancelled) return 'cancelled';
    if (task.scenario.stuck) return 'running';
    return emitted(task).length >= task.frames.length ? task.finalStatus : 'running';
  }

  function send(res, code, body, headers = {}) {
    const text = body === undefined ? '' : typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    res.writeHead(code, { 'Content-Type': typeof body === 'object' && !Buffer.isBuffer(body) ? 'application/json' : 'application/octet-stream', ...headers });
    res.end(text);
  }

  function checkAuth(req, res) {
    if (req.headers.authorization !== `Bearer ${apiKey}`) {
      send(res, 401, { code: 'UNAUTHORIZED', message: 'Invalid API key' });
      return false;
    }
    return true;
  }

  function jsonBody(req, res, raw) {
    if (!String(req.headers['content-type'] ?? '').startsWith('application/json')) {
      send(res, 415, { code: 'BAD_CONTENT_TYPE', message: 'Content-Type must be application/json' });
      return undefined;
    }
    try {
      return JSON.parse(raw);
    } catch {
      send(res, 400, { code: 'BAD_JSON', message: 'Body is not JSON' });
      return undefined;
    }
  }

  function burst(kind, res) {
    if (failNext[kind] > 0) {
      failNext[kind]--;
      const answer = failWith[kind] ?? { status: 503, body: { code: 'UNAVAILABLE', message: 'Service temporarily unavailable' } };
      send(res, answer.status, answer.body);
      return true;
    }
    return false;
  }

  function pollAnswer(task, since) {
    let history = emitted(task).filter((f) => f.seq > since);
    if (task.scenario.duplicateFrames) history = history.flatMap((f) => [f, f]);
    const s = status(task);
    const answer = { task_id: task.id, status: s, history, error_message: s === 'failed' ? (task.scenario.errorMessage ?? 'task failed') : null, result_ref: task.resultRef };
    if (task.scenario.titleWatch) answer.title_watch = task.scenario.titleWatch;
    return answer;
  }

  function stream(req, res, task, since) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive' });
    const sc = task.scenario;
    // A hung connection: headers, then silence until the client gives up.
    if (sc.silentStream) return void res.flushHeaders();
    const eol = sc.crlf ? '\r\n' : '\n';
    let sent = since;
    let closed = false;
    const finish = (how) => {
      if (closed) return;
      closed = true;
      task.waiters.delete(pump);
      clearInterval(beat);
      // A drop breaks the connection once what was written has left, like a network failure mid-answer.
      if (how === 'drop') res.write('', () => res.socket?.destroy());
      else res.end();
    };
    const write = (f) => res.write(`data: ${JSON.stringify(f)}${eol}${eol}`);
    const pump = () => {
      if (closed) return;
      let batch = emitted(task).filter((f) => f.seq > sent);
      if (sc.reorder && batch.length >= 2) batch = [batch[1], batch[0], ...batch.slice(2)];
      for (const f of batch) {
        write(f);
        if (sc.duplicateFrames) write(f);
        sent = Math.max(sent, f.seq);
        if (sc.dropStreamAtSeq !== undefined && f.seq >= sc.dropStreamAtSeq && !task.dropped) {
          task.dropped = true;
          return finish(sc.dropMode === 'end' ? 'end' : 'drop');
        }
      }
      // A stuck task's stream breaks once its frames are out, as a service's would in time.
      const last = emitted(task).at(-1)?.seq ?? 0;
      if (sc.stuck && sent >= last && last >= task.frames.length) finish('drop');
      else if (status(task) !== 'running' && sent >= last) finish('end');
    };
    const beat = setInterval(() => {
      if (!sc.heartbeatMs) return;
      res.write(`: keep-alive${eol}${eol}data: {"type":"heartbeat"}${eol}${eol}`);
    }, sc.heartbeatMs ?? 1000);
    beat.unref();
    task.waiters.add(pump);
    // The client went away (the response closes with its connection).
    res.on('close', () => finish('end'));
    pump();
  }

  // An image host (no key asked): a good PNG, a body past 25 MiB, an HTML page served
  // as a PNG, a body that stalls after its first bytes, and the 404 of a missing image.
  function image(req, res, path) {
    const name = path.slice('/images/'.length);
    const headers = { 'Content-Type': 'image/png', 'Cache-Control': 'no-store' };
    if (name === 'good.png') return send(res, 200, testPng(), headers);
    if (name === 'page.png') return send(res, 200, Buffer.from('<!doctype html><html><body><h1>Not an image</h1></body></html>'), headers);
    if (name === 'big.png') {
      res.writeHead(200, headers);
      res.write(PNG_HEAD);
      const block = Buffer.alloc(1024 * 1024);
      let sent = 0;
      const more = () => {
        while (sent < 27 && !res.destroyed) {
          sent++;
          if (!res.write(block)) return res.once('drain', more);
        }
        res.end();
      };
      return more();
    }
    if (name === 'stall.png') {
      res.writeHead(200, headers);
      res.write(PNG_HEAD);
      const stop = setTimeout(() => res.destroy(), 60000);
      stop.unref();
      res.on('close', () => clearTimeout(stop));
      return;
    }
    return send(res, 404, { code: 'NOT_FOUND', message: 'No such image' });
  }

  async function handle(req, res, raw) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    if (req.method === 'GET' && path.startsWith('/images/')) return image(req, res, path);
    const m = /^\/api\/task\/([^/]+)\/(poll|stream|result-bytes|cancel|aux\/[^/]+|context-atlas-activate)$/.exec(path);
    if (m) {
      if (!checkAuth(req, res)) return;
      const task = tasks.get(decodeURIComponent(m[1]));
      const op = m[2];
      if (!task) return send(res, 404, { code: 'TASK_NOT_FOUND', message: 'No such task' });
      const since = Number(url.searchParams.get('since_seq') ?? 0);
      if (op === 'poll' && req.method === 'GET') return burst('poll', res) || send(res, 200, pollAnswer(task, since));
      if (op === 'stream' && req.method === 'GET') return burst('stream', res) || stream(req, res, task, since);
      if (op === 'result-bytes' && req.method === 'GET') {
        if (burst('result', res)) return;
        if (task.scenario.resultGone) return send(res, 410, { code: task.scenario.resultGone, message: 'Result is gone' });
        if (task.consumed) return send(res, 410, { code: 'RESULT_CONSUMED', message: 'Result was already read' });
        if (task.image) {
          if (status(task) !== 'done') return send(res, 404, { code: 'RESULT_NOT_READY', message: 'No result yet' });
          const declared = task.image.declaredLength ?? task.image.bytes.length;
          return send(res, 200, task.image.bytes, { 'Content-Type': `${task.image.mime}; charset=binary`, 'Content-Length': String(declared) });
        }
        if ((task.result === null && task.scenario.resultBase64 === undefined) || status(task) === 'running') return send(res, 404, { code: 'RESULT_NOT_READY', message: 'No result yet' });
        if (url.searchParams.get('keep') !== '1') task.consumed = true;
        // A binary result (audio, say) is given as base64 with its content type.
        if (task.scenario.resultBase64 !== undefined) {
          return send(res, 200, Buffer.from(task.scenario.resultBase64, 'base64'), { 'Content-Type': task.scenario.resultContentType ?? 'application/octet-stream' });
        }
        return send(res, 200, typeof task.result === 'string' ? task.result : JSON.stringify(task.result), { 'Content-Type': 'application/json' });
      }
      if (op === 'cancel' && req.method === 'POST') {
        if (status(task) === 'running' || status(task) === 'pending') {
          task.cancelledAt = emitted(task).length;
          task.cancelled = true;
          wake(task);
        }
        return send(res, 200, { task_id: task.id, status: 'cancelled' });
      }
      if (op.startsWith('aux/') && req.method === 'GET') {
        const name = decodeURIComponent(op.slice(4));
        const aux = name === 'meta.json' && task.image ? JSON.stringify(task.image.meta) : task.scenario.aux?.[name];
        // A binary file is scripted as "base64:" and its bytes.
        if (aux !== undefined && aux.startsWith('base64:')) return send(res, 200, Buffer.from(aux.slice(7), 'base64'), { 'Content-Type': /\.png$/i.test(name) ? 'image/png' : 'application/octet-stream' });
        return aux === undefined ? send(res, 404, { code: 'AUX_NOT_FOUND', message: 'No such file' }) : send(res, 200, Buffer.from(aux));
      }
      if (op === 'context-atlas-activate' && req.method === 'POST') {
        const body = jsonBody(req, res, raw);
        if (body === undefined) return;
        const keys = ['stable_event_id', 'step_n', 'delivery_id', 'content_sha256', 'activation_ack_sha256'];
        if (!isObject(body) || Object.keys(body).some((k) => !keys.includes(k))) return send(res, 400, { code: 'UNKNOWN_KEY', message: 'Unknown key' });
        return send(res, 200, {
          status: 'committed',
          schema: 'sarvoketra.conduit.context-atlas-activation-committed/v1',
          delivery_id: body.delivery_id,
          content_sha256: body.content_sha256,
          activation_ack_sha256: body.activation_ack_sha256,
          committed_receipt_ref: `receipt-${task.id}`,
        });
      }
      return send(res, 405, { code: 'METHOD', message: 'Method not allowed' });
    }
    if (path === '/api/task/submit-async' && req.method === 'POST') {
      if (!checkAuth(req, res) || burst('submit', res)) return;
      const body = jsonBody(req, res, raw);
      if (body === undefined) return;
      if (!isObject(body) || typeof body.name !== 'string' || !('params' in body)) return send(res, 400, { code: 'BAD_REQUEST', message: 'name and params are required' });
      const unknown = Object.keys(body).filter((k) => !TASK_SUBMIT_KEYS.has(k));
      if (unknown.length) return send(res, 400, { code: 'UNKNOWN_KEY', message: `Unknown keys: ${unknown.join(', ')}` });
      const task = makeTask(body);
      if (body.name === 'image.generate') return send(res, 200, { task_id: task.id, status: 'pending', idempotent_hit: false, acceptance: IMAGE_ACCEPTANCE });
      return send(res, 200, { task_id: task.id, status: 'pending' });
    }
    if (path === '/check_key' && req.method === 'POST') {
      return send(res, 200, req.headers.authorization === `Bearer ${apiKey}` ? { status: 'valid' } : { status: 'invalid' });
    }
    const ack = /^\/api\/consumer-result\/([^/]+)\/ack$/.exec(path);
    if (ack && req.method === 'POST') {
      if (!checkAuth(req, res)) return;
      const id = decodeURIComponent(ack[1]);
      const at = pendingResults.findIndex((r) => r.result_id === id);
      if (at >= 0) pendingResults.splice(at, 1);
      return send(res, 200, { status: 'acked' });
    }
    const gammaStatus = /^\/gamma\/status\/([^/]+)$/.exec(path);
    if (gammaStatus && req.method === 'GET') {
      if (!checkAuth(req, res)) return;
      return send(res, 200, { status: 'completed', gammaUrl: `https://gamma.standin.test/deck/${decodeURIComponent(gammaStatus[1])}` });
    }
    if ((path === '/api/prism/refine' || path === '/api/prism/generate') && req.method === 'POST') {
      if (!checkAuth(req, res)) return;
      const body = jsonBody(req, res, raw);
      if (body === undefined) return;
      const keys = path.endsWith('refine') ? PRISM_REFINE_KEYS : PRISM_GENERATE_KEYS;
      const unknown = Object.keys(body ?? {}).filter((k) => !keys.has(k));
      if (unknown.length) return send(res, 400, { code: 'UNKNOWN_KEY', message: `Unknown keys: ${unknown.join(', ')}` });
      const reply = prismReplies.shift() ?? defaultPrismReply(path, body);
      return streamDataLines(res, reply);
    }
    const extra = extraRoutes.get(`${req.method} ${path}`);
    if (extra) {
      if (!checkAuth(req, res)) return;
      const body = req.method === 'POST' && raw !== '' ? jsonBody(req, res, raw) : null;
      if (body === undefined) return;
      const out = await extra({ body, query: url.searchParams, headers: req.headers });
      return send(res, out?.status ?? 200, out?.body ?? {});
    }
    send(res, 404, { code: 'NOT_FOUND', message: `No route ${req.method} ${path}` });
  }

  // The embedding routes and the small background routes.
  const route = (method, path, fn) => extraRoutes.set(`${method} ${path}`, fn);
  let embedDelayMs = 0;
  route('GET', '/api/embedding/whitelist', () => ({ body: { extensions: ['md', 'txt'], extensions_v2: ['md', 'txt', 'pdf', 'png', 'jpg'], caps: {}, caps2: {} } }));
  route('POST', '/api/embedding/embed_text', async ({ body }) =>
    (embedDelayMs > 0 && (await new Promise((r) => setTimeout(r, embedDelayMs))), typeof body?.text !== 'string')
      ? { status: 400, body: { error: 'text is required' } }
      : { body: { vector: bagOfWordsVector(body.text), model_id: STANDIN_MODEL_ID, token_count: (body.text.match(/\S+/g) ?? []).length } },
  );
  for (const r of ['embed_image', 'embed_pdf']) {
    route('POST', `/api/embedding/${r}`, ({ body }) =>
      typeof body?.content_base64 !== 'string'
        ? { status: 400, body: { error: 'content_base64 is required' } }
        : { body: { vector: bytesVector(body.content_base64), model_id: STANDIN_MODEL_ID, token_count: 1 } },
    );
  }
  for (const r of ['embed_pdf_paged', 'embed_audio', 'embed_video']) {
    route('POST', `/api/embedding/${r}`, ({ body }) =>
      typeof body?.content_base64 !== 'string'
        ? { status: 400, body: { error: 'content_base64 is required' } }
        : { body: { chunks: [{ vector: bytesVector(body.content_base64), start_ms: 0, end_ms: 1000, page: 1 }], model_id: STANDIN_MODEL_ID, token_count: 1 } },
    );
  }
  route('POST', '/api/event/document-finalized', () => ({ body: { status: 'accepted' } }));
  // The capability manifest and policy: the local Vault capabilities with their schemas.
  const listed = [
    ...STANDIN_CAPABILITIES,
    ...(opts.projectTools ? PROJECT_CAPABILITIES : []),
    ...(opts.imageGenerate ? [{ ...capability('image.generate', 'none', 'Generate an image', obj({ prompt: { type: 'string' } })), execution_locus: 'cloud' }] : []),
  ];
  const manifest = listed.length === STANDIN_CAPABILITIES.length ? STANDIN_MANIFEST : { ...STANDIN_MANIFEST, capabilities: listed, count: listed.length };
  route('GET', '/api/foundry/manifest', () => ({ body: manifest }));
  route('GET', '/api/foundry/policy', () => ({
    body: {
      timeout: { recall_intensive: 90 },
      timeout_unit: 's',
      whitelist: { extensions: ['.md'] },
      orchestration: {
        max_steps_hard: 12,
        max_steps_default: 12,
        // The project capabilities are offered to the model only when listed.
        ...(opts.projectTools ? { model_allowlist: [...STANDIN_CAPABILITIES, ...PROJECT_CAPABILITIES].map((c) => c.id) } : {}),
      },
    },
  }));
  // Rodod Uzori: pending results are queued by a test (control route "nightwatch") or by a judged
  // connection run; an acknowledged result leaves the queue.
  const pendingResults = [];
  route('GET', '/api/consumer-result/pending', ({ query }) => ({ body: { results: query.get('consumer_type') === 'nightwatch' ? pendingResults : [] } }));
  route('POST', '/api/nightwatch/connections', ({ body }) => {
    const candidates = Array.isArray(body?.candidates) ? body.candidates : [];
    if (candidates.length > 0) {
      const c = candidates[0];
      pendingResults.push({ result_id: `nw-${randomBytes(4).toString('hex')}`, created_at: new Date().toISOString(), intent_payload: { proposals: [
        { kind: 'connection', title: `${c.a_title} ↔ ${c.b_title}`, summary: 'These two crystals speak of the same thing.', domain: [], confidence: 0.62, source: 'Night_Watch_Distill', source_path: c.a_path, target_path: c.b_path, target_title: c.b_title },
      ] } });
    }
    return { body: { proposed: candidates.length > 0 ? 1 : 0, judged: candidates.length } };
  });
  // Crystals: composed from the text (or bytes), validated unless the text asks to be refused.
  route('POST', '/api/crystallize', ({ body }) => {
    if (!isObject(body) || typeof body.filename !== 'string') return { status: 400, body: { status: 'error', message: 'filename is required' } };
    if (typeof body.content === 'string' && body.content.includes('TOO-LONG-PLEASE')) return { body: { status: 'error', code: 'TOO_LONG', message: 'TOO_LONG' } };
    return { body: { status: 'success', crystal_markdown: standinCrystal(body) } };
  });
  route('POST', '/api/validate-crystal', ({ body }) =>
    typeof body?.markdown !== 'string' ? { status: 400, body: { ok: false, error: 'markdown is required' } }
      : body.markdown.includes('REJECT-ME') ? { body: { ok: false, error: 'refused by the stand-in' } } : { body: { ok: true } });
  route('POST', '/api/mmc/synthesize', ({ body }) => {
    const items = Array.isArray(body?.items) ? body.items : [];
    if (body?.kind === 'evolution') {
      return { body: { status: 'success', synthesis: { lede: `How "${body.query}" moved.`, records: items.slice(0, 4).map((it, i) => ({ date: it.date || `2026-0${i + 1}-01`, label: i === 0 ? 'Start' : '', what: `Step ${i + 1}: ${it.title}`, source: it.title, sourcePath: it.path })) } } };
    }
    return { body: { status: 'success', synthesis: {
      answer: `In short: ${items.length} memories answer "${body?.query}".`,
      prose: items.map((it, i) => `${it.title} holds a part of it [${i + 1}].`).join('\\n'),
      sources: items.slice(0, 6).map((it, i) => ({ index: i + 1, title: it.title, path: it.path })),
    } } };
  });
  // The retrieval planner's slot call: a data-line stream with the slots as JSON text.
  route('POST', '/chat', ({ body }) => {
    const q = String(body?.message ?? '').split('查询：').pop() ?? '';
    const modality = /\b(?:images?|photos?|pictures?)\b/i.test(q) ? 'image' : null;
    const domain = /\babout (\w+)/i.exec(q)?.[1] ?? null;
    const slots = { domain, project: null, time_phrase: null, modality, artifact_type: null, status: /\barchived\b/i.test(q) ? 'archived' : null, verified: null };
    return { body: `data: ${JSON.stringify({ type: 'text', content: JSON.stringify(slots) })}\n\ndata: ${JSON.stringify({ type: 'done' })}\n\n` };
  });
  // The editor's inline panel and its presentation link.
  route('POST', '/synapse', ({ body }) => ({ body: { status: 'success', result: `[${body?.action}${body?.target_lang ? ` → ${body.target_lang}` : ''}] ${String(body?.content ?? '').slice(0, 400)}` } }));
  // Gamma: an instruction naming "timeout" answers a timeout (its status poll then
  // completes), "error" an error, "badlink" a link on another host; else a success.
  const gammaHost = 'gamma.standin.test';
  // With `presentationTls` ({key, cert}: PEM files) the stand-in also serves the
  // presentation pages (and a video player, /embed/<video id>) over https on localhost;
  // an instruction naming "live" links there.
  let presentationBase = null;
  route('POST', '/gamma/forge', ({ body }) => {
    const instruction = isObject(body) && typeof body.instruction === 'string' ? body.instruction : '';
    if (/\blive\b/i.test(instruction) && presentationBase) {
      return { body: { status: 'success', generation_id: 'gen-live-1', slides_generated: 8, gamma_url: `${presentationBase}/deck/live-1`, embed_url: `${presentationBase}/embed/live-1` } };
    }
    if (/\btimeout\b/i.test(instruction)) return { body: { status: 'timeout', generation_id: 'gen-slow-1' } };
    if (/\berror\b/i.test(instruction)) return { body: { status: 'error', error: 'The presentation service refused the request' } };
    const link = /\bbadlink\b/i.test(instruction) ? `https://${gammaHost}.evil.example/deck/bad` : `https://${gammaHost}/deck/abc123`;
    const slides = isObject(body) && typeof body.slides === 'number' ? body.slides : 10;
    return { body: { status: 'success', generation_id: `gen-${randomBytes(4).toString('hex')}`, slides_generated: slides, gamma_url: link, embed_url: link.replace('/deck/', '/embed/') } };
  });
  // Public share links of HTML pages: an upload mints a slug (or keeps a known one);
  // revoking a slug the stand-in does not know answers 404.
  const shares = new Map();
  route('POST', '/api/prism/share/upload', ({ body }) => {
    if (!isObject(body) || typeof body.title !== 'string' || typeof body.html !== 'string') return { status: 400, body: { code: 'BAD_REQUEST', message: 'title and html are required' } };
    // A deck names its own slug (title words and a time suffix); other pages get one minted.
    const deckSlug = typeof body.slug === 'string' && /^[a-z0-9-]{1,40}-[a-z0-9]{1,6}$/.test(body.slug) && typeof body.slide_count === 'number';
    const slug = typeof body.slug === 'string' && (shares.has(body.slug) || deckSlug) ? body.slug : `page_${randomBytes(6).toString('hex')}`;
    shares.set(slug, body.html);
    return { body: { url: `https://share.standin.test/p/${slug}`, slug } };
  });
  route('POST', '/api/prism/share/revoke', ({ body }) =>
    isObject(body) && shares.delete(body.slug) ? { body: { revoked: true } } : { status: 404, body: { code: 'NOT_FOUND', message: 'No such link' } });

  // Vized: the director's replies (scripted by a test, else a default) and stock photos.
  const prismReplies = [];
  route('GET', '/api/prism/unsplash/search', ({ query }) => {
    const q = query.get('query') ?? '';
    const page = Number(query.get('page') ?? 1);
    if (q === 'nothing') return { body: { results: [], total: 0, total_pages: 0 } };
    const results = Array.from({ length: 12 }, (_, i) => {
      const id = `photo-${page}-${i + 1}`;
      return { id, urls: { thumb: `${api.url}/images/good.png?thumb=${id}`, regular: `${api.url}/images/good.png?photo=${id}` }, user: { name: `Photographer ${i + 1}` }, alt_description: `${q} ${i + 1}`, links: { download_location: `${api.url}/unsplash/track/${id}` } };
    });
    return { body: { results, total: 36, total_pages: 3 } };
  });
  route('GET', '/api/prism/unsplash/download', () => ({ body: { url: 'ok' } }));

  const server = createServer((req, res) => {
    requests++;
    // The page reaches the stand-in from its own origin: answer CORS like a service would.
    const origin = req.headers.origin;
    if (origin) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
    }
    if (requests > maxRequests) {
      send(res, 503, { code: 'STANDIN_EXHAUSTED', message: 'request budget used up' });
      server.close();
      return;
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        'Access-Control-Allow-Methods': 'GET, POST',
        'Access-Control-Allow-Headers': 'Authorization, Content-Type, X-Sarvoketra-Client-Version',
        'Access-Control-Max-Age': '600',
      });
      res.end();
      return;
    }
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) req.destroy();
      else chunks.push(c);
    });
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      if (!req.url.startsWith('/__standin/')) log.push({ method: req.method, url: req.url, headers: { ...req.headers }, body: raw });
      if (req.url.startsWith('/__standin/')) return control(req, res, raw);
      handle(req, res, raw).catch((e) => send(res, 500, { code: 'STANDIN_ERROR', message: String(e) }));
    });
  });

  // The control routes (for a test driver in another process), guarded by a token.
  function control(req, res, raw) {
    if (req.headers['x-standin-token'] !== controlToken) return send(res, 403, { code: 'FORBIDDEN' });
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    const body = raw ? JSON.parse(raw) : null;
    if (path === '/__standin/scenario') return api.script(body), send(res, 200, { queued: scenarios.length });
    if (path === '/__standin/fail-next') return api.failNext(body.counts ?? body, body.answer), send(res, 200, failNext);
    if (path === '/__standin/log') return send(res, 200, log);
    // Slows every text embedding by the given milliseconds (0: answer at once).
    if (path === '/__standin/embed-delay') return (embedDelayMs = Math.max(0, Number(body.ms) || 0)), send(res, 200, { ms: embedDelayMs });
    if (path === '/__standin/reset') return api.reset(), send(res, 200, {});
    if (path === '/__standin/nightwatch') return api.queueNightwatch(body), send(res, 200, { pending: pendingResults.length });
    if (path === '/__standin/prism-reply') return prismReplies.push(...[body].flat()), send(res, 200, { queued: prismReplies.length });
    send(res, 404, { code: 'NOT_FOUND' });
  }

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(opts.port ?? 0, '127.0.0.1', resolve);
  });
  const lifetime = setTimeout(() => server.close(), lifetimeMs);
  lifetime.unref();
  const port = server.address().port;

  // The presentation pages: a painted page that reports to its parent what it could
  // reach (the program's bridge, the top window) and tries a nested frame elsewhere.
  let presentationServer = null;
  if (opts.presentationTls) {
    const page = (id) => `<!doctype html><html><head><meta charset="utf-8"><title>Stand-in presentation</title><style>
html,body{margin:0;height:100%;font-family:sans-serif}
body{background:linear-gradient(135deg,#4b1fa8,#d9467a);color:#fff;display:grid;place-items:center}
.card{background:rgba(255,255,255,.14);border-radius:18px;padding:28px 36px;text-align:center}
h1{margin:0 0 8px;font-size:34px}p{margin:0;font-size:16px;opacity:.85}
iframe{position:absolute;left:0;bottom:0;width:40px;height:30px;border:0}
</style></head><body><div class="card"><h1>Stand-in presentation</h1><p>${id} · 8 slides</p></div><script>
(function(){var r={type:'standin-presentation',id:${JSON.stringify(id)},bridge:!!(window.webkit&&window.webkit.messageHandlers),
invoke:typeof window.__sarvoketraEvent,topReadable:false,topNavigated:false};
try{r.topReadable=String(window.top.location.href).length>0}catch(e){}
try{window.top.location.href=${JSON.stringify(`http://127.0.0.1:${port}/presentation-escaped`)};r.topNavigated=true}catch(e){}
window.addEventListener('message',function(e){var d=e.data;try{if(typeof d==='string')d=JSON.parse(d);}catch(x){}
if(d&&d.event==='command')window.parent.postMessage({type:'standin-player',id:${JSON.stringify(id)},func:d.func},'*');});
var f=document.createElement('iframe');f.src=${JSON.stringify(`http://127.0.0.1:${port}/presentation-nested`)};document.body.appendChild(f);
window.parent.postMessage(r,'*');})();
</script></body></html>`;
    presentationServer = createTlsServer({ key: readFileSync(opts.presentationTls.key), cert: readFileSync(opts.presentationTls.cert) }, (req, res) => {
      requests++;
      log.push({ method: req.method, url: `presentation:${req.url}`, headers: { ...req.headers }, body: '' });
      const m = /^\/(embed|deck)\/([A-Za-z0-9_-]{1,40})$/.exec(new URL(req.url, 'https://localhost').pathname);
      if (!m || req.method !== 'GET') {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        return res.end('not found');
      }
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(page(m[2]));
    });
    await new Promise((resolve, reject) => {
      presentationServer.once('error', reject);
      presentationServer.listen(0, '127.0.0.1', resolve);
    });
    presentationBase = `https://localhost:${presentationServer.address().port}`;
  }

  const api = {
    url: `http://127.0.0.1:${port}`,
    port,
    presentationBase,
    apiKey,
    controlToken,
    log,
    tasks,
    /** Queues scenarios for the next submitted tasks, in order. */
    script(...s) {
      scenarios.push(...s.flat());
    },
    /** The next n requests of a kind (submit, poll, stream, result) answer 503, or `answer` {status, body}. */
    failNext(counts, answer) {
      for (const [k, v] of Object.entries(counts)) {
        if (!(k in failNext)) continue;
        failNext[k] = Number(v);
        failWith[k] = answer ?? null;
      }
    },
    /** Queues Rodod Uzori results ({result_id, created_at, intent_payload}) for the pending route. */
    queueNightwatch(results) {
      pendingResults.push(...[results].flat());
    },
    /** Adds or replaces a route: fn({body, query, headers}) → {status?, body}. */
    route,
    reset() {
      log.length = 0;
      scenarios.length = 0;
      for (const k of Object.keys(failNext)) {
        failNext[k] = 0;
        failWith[k] = null;
      }
    },
    /** Every recorded request (URL, headers and body) as one text, for privacy checks. */
    recordedText() {
      return log.map((r) => `${r.method} ${r.url}\n${JSON.stringify(r.headers)}\n${r.body}`).join('\n');
    },
    close() {
      clearTimeout(lifetime);
      server.closeAllConnections?.();
      if (presentationServer) {
        presentationServer.closeAllConnections?.();
        presentationServer.close();
      }
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
  return api;
}
