// Under jsdom, Blob is jsdom's own, which lacks stream() and arrayBuffer(); the files that
// run there (the renderer and export tests, for DOMPurify's sake) get Node's Blob back.
import { Blob as NodeBlob } from 'node:buffer';

if (typeof navigator !== 'undefined' && /jsdom/i.test(navigator.userAgent)) {
  globalThis.Blob = NodeBlob as unknown as typeof Blob;
}
