export function DirectorPanel() {
  return <div className="prism-director" id="prism-director" />;
}
