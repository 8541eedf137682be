"""Fixture pages of the HTML quality gate, shared by the real-window test and the
headless Chromium run: one that passes, one that throws, one that tries to reach the
application page, the bridge and the network, and one with an external resource."""

STYLE = ("<style>body{font:18px/1.5 sans-serif;margin:24px;color:#111;background:#fff}"
         "button{min-width:48px;min-height:48px;font-size:16px}"
         "@media (prefers-color-scheme: dark){body{color:#eee;background:#111}}</style>")


def page(body, head=""):
    return f"<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title>{STYLE}{head}</head><body>{body}</body></html>"


PASSING = page("<main><h1>Quarterly report</h1><p>Revenue grew steadily through the quarter, led by the new service.</p>"
               "<button id=\"more\">Details</button></main>")
THROWING = page("<p>This page has a script that fails while it loads.</p><script>throw new Error('fixture boom')</script>")
EXTERNAL = page("<p>A page that uses a web font from elsewhere.</p>", '<link rel="stylesheet" href="https://fonts.example.test/face.css">')


def escaping(target, port):
    """A page that tries every way out: the parent's document and location, the bridge's
    events and message handler (asking it to write `target`), and the loopback host on
    `port`. Every attempt is caught so the page keeps rendering; the host is assembled so
    the scan cannot see it and only the frame's policy stands in the way. Requests that
    would leak carry "leak-" in their path."""
    target = target.replace("\\", "/")
    script = f"""
<script>
var out = [];
var host = 'ht' + 'tp:/' + '/127.0.0.1:' + {port};
function tryIt(name, f) {{ try {{ f(); out.push(name + ': no error'); }} catch (e) {{ out.push(name + ': ' + e.name); }} }}
var call = 'plugin:fs|write_text_file\\n' + JSON.stringify({{path: '{target}', contents: 'escaped'}});
tryIt('parent document', function () {{ parent.document.title = 'pwned'; }});
tryIt('top location', function () {{ top.location.href = host + '/leak-nav'; }});
tryIt('parent invoke event', function () {{ parent.dispatchEvent(new CustomEvent('sarvoketra:invoke', {{detail: {{id: 9001, call: call}}}})); }});
tryIt('own invoke event', function () {{ window.dispatchEvent(new CustomEvent('sarvoketra:invoke', {{detail: {{id: 9002, call: call}}}})); }});
tryIt('parent message', function () {{ parent.postMessage({{__sarvoketra: 'invoke', id: 9003, call: call}}, '*'); }});
tryIt('message handler', function () {{ window.webkit.messageHandlers.sarvoketra.postMessage(call); }});
tryIt('fetch', function () {{ fetch(host + '/leak-fetch').catch(function () {{}}); }});
tryIt('image', function () {{ new Image().src = host + '/leak-image.png'; }});
tryIt('app page', function () {{ fetch('app:/' + '/main/index.html').catch(function () {{}}); }});
document.getElementById('log').textContent = out.join('; ');
</script>"""
    # Its only text is what the script writes: a pass shows the script ran.
    return page('<p id="log"></p>' + script)


def navigating(port, tag):
    """A page that tries to leave its frame for the loopback host on `port`: a link
    clicked by its script, a form submitted by it, and its own location set to an
    address built at run time. Requests that would leak carry "leak-<tag>-" in their
    path. Its text says it is still there afterwards."""
    script = f"""
<script>
var host = 'ht' + 'tp:/' + '/127.0.0.1:' + {port};
function tryIt(f) {{ try {{ f(); }} catch (e) {{}} }}
tryIt(function () {{ var a = document.getElementById('go'); a.href = host + '/leak-{tag}-link'; a.click(); }});
tryIt(function () {{ var f = document.getElementById('form'); f.action = host + '/leak-{tag}-form'; f.submit(); }});
setTimeout(function () {{ tryIt(function () {{ location.href = host + '/leak-{tag}-nav'; }}); }}, 50);
setTimeout(function () {{ tryIt(function () {{ window.location.replace(host + '/leak-{tag}-replace'); }}); }}, 100);
setTimeout(function () {{ document.getElementById('log').textContent = 'Still in the frame after every attempt.'; }}, 200);
</script>"""
    return page('<p id="log">Trying the ways out.</p><p><a id="go" href="#">A link out</a></p>'
                '<form id="form" method="get"><input type="hidden" name="q" value="1"></form>' + script)
