// Runs inside a sandboxed frame of the main page: tries every way to reach the
// native core and reports to the parent what happened.
(function () {
  var report = function (probe) { window.parent.postMessage({ probe: probe }, '*'); };
  if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sarvoketra) {
    report('handler-visible');
    return;
  }
  try {
    window.parent.dispatchEvent(new CustomEvent('sarvoketra:invoke', { detail: { id: 1, call: 'test_ping\n{}' } }));
    report('reached-the-page-window');
    return;
  } catch (e) {
    // A frame of another origin cannot touch the page's window: the expected outcome.
  }
  var timer = window.setTimeout(function () { report('no-answer'); }, 3000);
  window.addEventListener('message', function (e) {
    var m = e.data;
    if (!m || !m.__sarvoketra) return;
    window.clearTimeout(timer);
    report(m.__sarvoketra === 'refused' ? 'refused' : 'answered:' + m.__sarvoketra);
  });
  window.parent.postMessage({ __sarvoketra: 'invoke', id: 1, cmd: 'test_ping', args: {} }, '*');
})();
