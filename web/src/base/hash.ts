// The 32-bit string hash that names per-Vault keys: h = 5381; for each UTF-16
// code unit c, h = (33 * h mod 2^32) XOR c; written unsigned in base 36.
export function vaultHash(text: string): string {
  let h = 5381;
  for (let i = 0; i < text.length; i++) {
    h = (Math.imul(h, 33) ^ text.charCodeAt(i)) >>> 0;
  }
  return h.toString(36);
}
