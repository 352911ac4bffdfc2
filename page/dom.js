// Finding the page's elements and the one way a message line is shown.

const byId = (id) => document.getElementById(id);

// Every element the sections use, by name.
export function pageElements() {
  return {
    container: document.querySelector(".container"),
    brand: document.querySelector(".brand"),
    bottomLinks: document.querySelector(".bottom-links"),
    tabs: document.querySelector(".tabs"),
    authForm: byId("auth-form"),
    email: byId("email"),
    password: byId("password"),
    authBtn: byId("auth-btn"),
    verifyNote: byId("verify-note"),
    verifyActions: byId("verify-actions"),
    verifyResendBtn: byId("verify-resend-btn"),
    verifyResendStatus: byId("verify-resend-status"),
    authError: byId("auth-error"),
    forgotPasswordBtn: byId("forgot-password-btn"),
    workspace: byId("workspace"),
    accountBar: byId("account-bar"),
    accountEmail: byId("account-email"),
    logoutBtn: byId("logout-btn"),
    tabTunnels: byId("tab-tunnels"),
    tabFiles: byId("tab-files"),
    tabFilesBadge: byId("tab-files-badge"),
    paneTunnels: byId("pane-tunnels"),
    paneFiles: byId("pane-files"),
    tunnelForm: byId("tunnel-form"),
    tunnelRows: byId("tunnel-rows"),
    emptySubdomains: byId("empty-subdomains"),
    addRowBtn: byId("add-row-btn"),
    refreshSubdomainsBtn: byId("refresh-subdomains-btn"),
    shareForm: byId("share-form"),
    shareDrop: byId("share-drop"),
    sharePickFiles: byId("share-pick-files"),
    sharePickFolder: byId("share-pick-folder"),
    shareBrowse: byId("share-browse"),
    shareBrowseLine: byId("share-browse-line"),
    shareBrowseLink: byId("share-browse-link"),
    shareBrowseCopy: byId("share-browse-copy"),
    shareError: byId("share-error"),
    shareList: byId("share-list"),
    shareRows: byId("share-rows"),
    shareEmpty: byId("share-empty"),
    dashboardLink: byId("dashboard-link"),
    rowTemplate: byId("row-template"),
    shareRowTemplate: byId("share-row-template"),
  };
}

// A message line: the text, and hidden when there is none.
export function showMessage(element, message) {
  element.textContent = message;
  element.hidden = !message;
}
