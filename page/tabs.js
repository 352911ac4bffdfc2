// The two tabs, Tunnels and Files: which one is shown.

export function tabSwitch({ el, resizeToContent }) {
  let activeTab = "tunnels";

  function selectTab(name) {
    activeTab = name;
    const files = name === "files";
    el.tabTunnels.setAttribute("aria-selected", files ? "false" : "true");
    el.tabFiles.setAttribute("aria-selected", files ? "true" : "false");
    el.paneTunnels.hidden = files;
    el.paneFiles.hidden = !files;
    resizeToContent();
  }

  return { selectTab, activeTab: () => activeTab };
}
