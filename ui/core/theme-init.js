// Runs before the page is drawn: takes the accent colour the product's style
// sheet names in --vm-accent and fixes the light theme.
(function () {
  "use strict";
  var root = document.documentElement;
  var accent = "";
  try {
    accent = getComputedStyle(root).getPropertyValue("--vm-accent").trim();
  } catch (e) { /* style sheets not ready: default accent */ }
  root.setAttribute("data-accent", accent || "blue");
  root.setAttribute("data-theme", "light");
})();
