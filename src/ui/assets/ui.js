// The workspace screen script. The vop list needs nothing of it yet; the vop screen's editor,
// panes and tools arrive with the screen itself.
(function () {
  "use strict";
  window.BrevantVops = window.BrevantVops || {};
})();
