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
