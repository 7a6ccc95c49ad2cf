// The game product's part of the browser application: its navigation entries
// and views are registered here, before the application starts.
(function () {
  "use strict";
  var P = window.Panel;
  if (!P) return;
  P.navProduct = [];
})();
