export function GeneratePreview() {
  return <div className="fullpanel" id="prism-panel" data-view="generating">PRISM</div>;
}
