// The triggers pane script; the pane arrives with the vop screen.
(function () {
  "use strict";
})();
