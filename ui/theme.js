// Applies the colour theme to the root element before the stylesheet loads, so the
// first paint already has the right colours. The page's script changes the theme
// later through the "velk:theme" window event; a "system" choice follows the OS.
(function () {
  var root = document.documentElement;
  var themes = ["light", "dark", "amoled", "system"];
  var query = null;
  try { query = window.matchMedia("(prefers-color-scheme: dark)"); } catch (e) {}

  function stored() {
    try { return window.localStorage.getItem("velk.theme"); } catch (e) { return null; }
  }

  function normal(theme) {
    return themes.indexOf(theme) >= 0 ? theme : "system";
  }

  function apply(theme) {
    theme = normal(theme);
    var dark = theme === "dark" || theme === "amoled" || (theme === "system" && !!query && query.matches);
    root.classList.toggle("dark", dark);
    root.classList.toggle("amoled", theme === "amoled");
    root.setAttribute("data-theme", theme);
    var meta = document.querySelector('meta[name="theme-color"]');
    if (meta) meta.setAttribute("content", theme === "amoled" ? "#000000" : dark ? "#171717" : "#ffffff");
  }

  apply(stored());

  window.addEventListener("velk:theme", function (e) { apply(e && e.detail); });

  if (query) {
    var follow = function () { if (normal(stored()) === "system") apply("system"); };
    if (query.addEventListener) query.addEventListener("change", follow);
    else if (query.addListener) query.addListener(follow);
  }
})();

// The first requests of the page's start go out from here, while the stylesheet and the
// page's script are still loading: the state, the session list, the chat opened last
// and, once the state says a key is set, the model list. The page's loaders take these
// answers (each once) instead of asking again; when the start is over the rest is
// dropped, so nothing later gets an old answer.
(function () {
  var early = {};
  var asked = {};
  var closed = false;
  try {
    var meta = document.querySelector('meta[name="velk-token"]');
    var headers = { "X-VELK-Token": (meta && meta.getAttribute("content")) || "" };
    var get = function (path) {
      if (closed || asked[path]) return null;
      var p = fetch(path, { headers: headers });
      p.catch(function () {});
      early[path] = p;
      return p;
    };
    get("/api/sessions");
    var state = get("/api/state");
    var last = null;
    try { last = window.localStorage.getItem("velk.session"); } catch (e) {}
    // The page opens a chat with its last 120 messages first (OPEN_LAST in app.js).
    if (last) get("/api/sessions/" + encodeURIComponent(last) + "?last=120");
    state.then(function (res) {
      return res.ok ? res.clone().json() : null;
    }).then(function (state) {
      if (state && state.configured) get("/api/models");
    }).catch(function () {});
  } catch (e) {}
  // The page's modules (the document names them on this script's tag) are preloaded
  // only now: links in the document would be found by the browser before this script
  // runs and put the requests above behind all of them on its six connections, while
  // the first paint needs both.
  try {
    var me = document.currentScript;
    var mods = ((me && me.getAttribute("data-modules")) || "").split(" ");
    for (var i = 0; i < mods.length; i++) {
      if (!mods[i]) continue;
      var link = document.createElement("link");
      link.rel = "modulepreload";
      link.href = mods[i];
      document.head.appendChild(link);
    }
  } catch (e) {}
  // Hands out the early answer for path once (null when there is none); without a path,
  // drops them all.
  window.velkEarly = function (path) {
    if (path === undefined) {
      closed = true;
      early = {};
      return null;
    }
    asked[path] = true;
    var p = early[path] || null;
    delete early[path];
    return p;
  };
})();
