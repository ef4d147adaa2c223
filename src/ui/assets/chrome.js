// Mounts the platform header and dock into the page's mount points once the deferred chrome
// scripts have defined them. Runs on signed-in and signed-out pages alike; a missing global
// leaves the server-rendered fallback navigation in place.
(function () {
  "use strict";
  var header = document.getElementById("brevant-header");
  if (header && window.BrevantHeader) {
    var orgName = header.getAttribute("data-org-name");
    var email = header.getAttribute("data-user-email");
    header.textContent = "";
    new window.BrevantHeader({
      appName: "Vops",
      appUrl: "/ui/vops",
      homeUrl: orgName !== null ? "/" : "/ui/vops",
      userName: email,
      userEmail: email,
      orgName: orgName,
    }).mount(header);
  }
  var dock = document.getElementById("brevant-dock");
  if (dock && window.BrevantDock) {
    var options = { active: "Vops", basePath: "" };
    if (!document.body.hasAttribute("data-org")) {
      options.tiles = [{ display_name: "Desktop", url: "/", icon_name: "home" }];
      options.overview = null;
      options.todos = null;
    }
    window.BrevantDock.mount(dock, options);
  }
})();
