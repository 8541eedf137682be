// The director command an AI image request from the media drawer becomes.
export function aiImageMessage(slideNumber: number, title: string, description: string): string {
  const where = title ? ` (Slide ${slideNumber}: "${title}")` : ` (Slide ${slideNumber})`;
  return `请为第${slideNumber}页${where}生成/替换图片: ${description}`;
}
