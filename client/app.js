// Stand-in client: shows the program's name and version and the asset
// store's state through the native commands.
(function () {
  "use strict";

  const bridge = window.sashBridge;

  function show(id, text) {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  }

  function formatBytes(n) {
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let value = Number(n) || 0;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return (unit === 0 ? String(value) : value.toFixed(1)) + " " + units[unit];
  }

  function invoke(cmd, args) {
    if (!bridge || typeof bridge.invoke !== "function") {
      return Promise.reject("no native bridge");
    }
    return bridge.invoke(cmd, args || {});
  }

  function refreshStore() {
    return invoke("asset_store_stats")
      .then((stats) => {
        show("store-root", stats.root);
        show("store-blobs", String(stats.blobs));
        show("store-bytes", formatBytes(stats.bytes));
      })
      .catch((err) => show("store-root", "not available (" + err + ")"));
  }

  invoke("plugin:app|name")
    .then((name) => {
      show("name", name);
      document.title = name;
    })
    .catch(() => { /* the name written in the page stays */ });

  invoke("plugin:app|version")
    .then((version) => show("version", "version " + version))
    .catch(() => show("version", "version unavailable"));

  refreshStore();

  if (bridge && typeof bridge.listen === "function") {
    bridge.listen("asset-download-progress", (message) => {
      const p = message.payload || {};
      const line = document.getElementById("progress");
      line.hidden = false;
      line.textContent = p.running
        ? "Downloading assets: " + p.done + " of " + p.total + " (" + formatBytes(p.bytesDone) + ")"
        : "Assets: " + p.done + " of " + p.total + " done" + (p.failed ? ", " + p.failed + " failed" : "");
      if (!p.running) refreshStore();
    });
  }
})();
