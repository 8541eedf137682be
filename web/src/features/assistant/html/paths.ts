// Which Vault files are HTML pages (shown in the artifact canvas, not the text editor).
export function isHtmlArtifactPath(path: string): boolean {
  return /\.html?$/i.test(path.split(/[?#]/)[0] ?? '');
}
