// The development page: drives the client's local API the way the server's
// web application does. Plain DOM, no framework; every text from outside is
// put in with textContent.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  const pollMs = Math.max(200, Number(params.get("poll")) || 2000);
  const STATES = ["waiting", "transferring", "finished", "interrupted", "stopped", "starting"];
  const TYPES = ["upload", "download"];
  const MEANING = {
    0: "ok", 1: "no active session", 2: "bad argument", 3: "not found", 7: "session incomplete",
    8: "client busy", 9: "not activated (key refused)", 10: "activation running", 13: "network out",
    15: "session taken over elsewhere", 16: "a chooser is already open", 17: "no gate manager",
    18: "another user's session is running", 19: "closed on the desktop",
  };

  const state = {
    key: "",
    userId: "",
    account: "",
    users: [],
    api: null,          // where the REST API is, when the server says
    items: [],          // {kind: "file" | "folder", path}
    options: null,      // as last read
    timer: 0,
    ticks: 0,
    openFiles: null,    // {taskType, taskId, name}
  };

  // ---- requests -----------------------------------------------------------

  function apiPort() {
    const v = Number($("apiPort").value);
    return Number.isInteger(v) && v > 0 && v < 65536 ? v : 9887;
  }

  // Answers the JSON object with httpStatus beside it; "error" -1 when no
  // answer came, or when the answer had no error code of its own.
  async function api(method, name, body, query) {
    let url = "https://127.0.0.1:" + apiPort() + "/halvo/local/v1/" + name;
    if (query)
      url += "?" + new URLSearchParams(query).toString();
    const headers = {};
    if (state.key)
      headers["active-key"] = state.key;
    const init = { method: method, headers: headers, cache: "no-store", credentials: "omit" };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let resp;
    try {
      resp = await fetch(url, init);
    } catch (e) {
      return { error: -1, httpStatus: 0 };
    }
    let json = null;
    try {
      json = await resp.json();
    } catch (e) {
      json = null;
    }
    if (!json || typeof json !== "object" || Array.isArray(json))
      json = {};
    if (typeof json.error !== "number" || (resp.status !== 200 && json.error === 0))
      json.error = -1;
    json.httpStatus = resp.status;
    return json;
  }

  // The development server's own calls, same origin.
  async function dev(name, body) {
    try {
      const resp = await fetch("/app/dev/" + name, {
        method: "POST", cache: "no-store", credentials: "same-origin",
        headers: { "Content-Type": "application/json" }, body: JSON.stringify(body || {}),
      });
      const json = await resp.json();
      return json && typeof json === "object" ? json : { errno: -1 };
    } catch (e) {
      return { errno: -1, errmsg: "the development server did not answer" };
    }
  }

  function describe(r) {
    if (r.httpStatus === 0)
      return "no answer from the local API on port " + apiPort() +
        " (is the client running, and is this server one of its saved servers?)";
    if (r.httpStatus !== 200)
      return "HTTP " + r.httpStatus + (r.httpStatus === 404 ? " (not available in this client)" : "");
    const m = MEANING[r.error];
    return "error " + r.error + (m ? " (" + m + ")" : "");
  }

  function show(id, r, okText) {
    const el = $(id);
    const ok = r.error === 0 && r.httpStatus === 200;
    el.textContent = ok ? (okText || "done") : describe(r);
    el.classList.toggle("error", !ok);
    return ok;
  }

  function logEvent(text) {
    const li = document.createElement("li");
    li.textContent = new Date().toLocaleTimeString() + "  " + text;
    const log = $("eventLog");
    log.insertBefore(li, log.firstChild);
    while (log.childElementCount > 200)
      log.removeChild(log.lastChild);
  }

  // ---- small DOM helpers ----------------------------------------------------

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined)
      e.textContent = String(text);
    if (cls)
      e.className = cls;
    return e;
  }

  function button(text, onClick) {
    const b = el("button", text, "small");
    b.addEventListener("click", onClick);
    return b;
  }

  // A count in the largest unit it fills, one decimal past the first.
  function scaled(n, base, units) {
    let v = Number(n) || 0, i = 0;
    while (v >= base && i < units.length - 1) {
      v /= base;
      ++i;
    }
    return (i ? v.toFixed(1) : String(v)) + " " + units[i];
  }
  const bytes = (n) => scaled(n, 1024, ["B", "KiB", "MiB", "GiB", "TiB"]);
  const bitrate = (n) => scaled(n, 1000, ["bit/s", "kbit/s", "Mbit/s", "Gbit/s"]);

  function progress(percent) {
    const p = el("progress");
    p.max = 100;
    p.value = Math.max(0, Math.min(100, Number(percent) || 0));
    const cell = el("td");
    cell.appendChild(p);
    cell.appendChild(el("span", " " + p.value.toFixed(0) + " %"));
    return cell;
  }

  // ---- session --------------------------------------------------------------

  function setActive(on) {
    document.body.dataset.session = on ? "active" : "inactive";
    const status = $("status");
    status.textContent = on ? "active as " + state.account : "not activated";
    status.classList.toggle("on", on);
    for (const id of ["close", "loadOptions", "saveOptions", "chooseFiles", "chooseFolder", "sendPackage",
                      "createGate", "listGates"])
      $(id).disabled = !on;
    $("activate").disabled = on;
    if (!on) {
      clearInterval(state.timer);
      state.timer = 0;
    }
  }

  async function loadUsers() {
    const r = await dev("users");
    const select = $("user");
    select.textContent = "";
    if (r.errno !== 0 || !Array.isArray(r.users)) {
      $("sessionInfo").textContent = "users: " + (r.errmsg || "not available");
      return;
    }
    state.users = r.users;
    state.api = r.api && typeof r.api === "object" ? r.api : null;
    for (const u of r.users) {
      const o = el("option", u.account + " (" + u.userId + ")");
      o.value = u.userId;
      select.appendChild(o);
    }
    if (params.get("user"))
      select.value = params.get("user");
    renderReceivers();
  }

  function renderReceivers() {
    const box = $("receivers");
    while (box.childElementCount > 1)
      box.removeChild(box.lastChild);
    for (const u of state.users) {
      const label = el("label");
      const c = el("input");
      c.type = "checkbox";
      c.value = u.userId;
      c.checked = state.userId !== "" && u.userId !== state.userId;
      label.appendChild(c);
      label.appendChild(document.createTextNode(" " + u.account));
      box.appendChild(label);
    }
  }

  function chosenReceivers() {
    return Array.from($("receivers").querySelectorAll("input:checked")).map((c) => c.value);
  }

  async function activate() {
    const userId = $("user").value;
    const user = state.users.find((u) => u.userId === userId);
    if (!user)
      return;
    $("activate").disabled = true;
    const t = await dev("token", { userId: userId });
    if (t.errno !== 0 || typeof t.token !== "string") {
      $("sessionInfo").textContent = "no token: " + (t.errmsg || "refused");
      $("activate").disabled = false;
      return;
    }
    // The REST API is where the server says (it may serve this page apart
    // over plain HTTP), else at the page's own address.
    const secure = location.protocol === "https:";
    const rest = state.api && Number.isInteger(state.api.port) && state.api.port > 0 ? state.api : {
      protocol: secure ? "https" : "http",
      domain: location.hostname,
      port: Number(location.port) || (secure ? 443 : 80),
    };
    const r = await api("POST", "active", {
      protocol: rest.protocol === "https" ? "https" : "http",
      domain: String(rest.domain),
      port: rest.port,
      token: t.token,
      isForce: $("force").checked ? 1 : 0,
    });
    if (r.error === 0 && typeof r.activeKey === "string" && r.activeKey) {
      state.key = r.activeKey;
      state.userId = userId;
      state.account = user.account;
      $("sessionInfo").textContent = "client " + (r.appVersion || "") + " activated";
      $("sessionInfo").classList.remove("error");
      setActive(true);
      renderReceivers();
      state.timer = setInterval(poll, pollMs);
      await Promise.all([loadVersions(), loadOptions(), refreshTasks(), listGates(), keepAlive()]);
      showSection();
    } else {
      $("sessionInfo").textContent = "activation refused: " + describe(r) +
        (r.error === 18 ? ", " + r.taskNumber + " transfers running there" : "");
      $("sessionInfo").classList.add("error");
      $("activate").disabled = false;
    }
  }

  // "show=tasks" in the query brings that section into view once the
  // session's parts are on the page (a window too small for the whole page).
  function showSection() {
    const section = params.get("show") ? document.getElementById(params.get("show")) : null;
    if (section && section.tagName === "SECTION")
      section.scrollIntoView();
  }

  async function closeSession() {
    const r = await api("POST", "close-active", {});
    show("sessionInfo", r, "session closed");
    setActive(false);
  }

  function sessionEnded(r) {
    if ([1, 9, 15, 19].indexOf(r.error) < 0)
      return false;
    $("sessionInfo").textContent = "session ended: " + describe(r);
    $("sessionInfo").classList.add("error");
    setActive(false);
    return true;
  }

  async function loadVersions() {
    const r = await api("GET", "app");
    const dl = $("versions");
    dl.textContent = "";
    if (r.error !== 0) {
      dl.appendChild(el("dt", "local API"));
      dl.appendChild(el("dd", describe(r), "error"));
      return;
    }
    for (const [name, key] of [["client", "appVersion"], ["transfer library", "halvoKitVersion"],
                               ["engine", "q5wrVersion"], ["application type", "appType"]]) {
      dl.appendChild(el("dt", name));
      dl.appendChild(el("dd", r[key]));
    }
  }

  // ---- options --------------------------------------------------------------

  async function loadOptions() {
    const r = await api("GET", "options");
    if (!show("optionsResult", r, "read"))
      return;
    delete r.error;
    delete r.httpStatus;
    state.options = r;
    const box = $("optionFields");
    box.textContent = "";
    for (const name of Object.keys(r).sort()) {
      const label = el("label", name + " ");
      const input = el("input");
      input.dataset.name = name;
      const v = r[name];
      if (typeof v === "boolean") {
        input.type = "checkbox";
        input.checked = v;
      } else if (typeof v === "number") {
        input.type = "number";
        input.value = String(v);
      } else {
        input.type = "text";
        input.value = String(v);
      }
      label.appendChild(input);
      box.appendChild(label);
    }
  }

  async function saveOptions() {
    if (!state.options)
      return;
    const changed = {};
    for (const input of $("optionFields").querySelectorAll("input")) {
      const name = input.dataset.name, old = state.options[name];
      let v;
      if (typeof old === "boolean")
        v = input.checked;
      else if (typeof old === "number")
        v = Number(input.value);
      else
        v = input.value;
      if (v !== old && !(typeof v === "number" && Number.isNaN(v)))
        changed[name] = v;
    }
    if (Object.keys(changed).length === 0) {
      $("optionsResult").textContent = "nothing changed";
      return;
    }
    const r = await api("POST", "options", changed);
    show("optionsResult", r, "saved: " + Object.keys(changed).join(", "));
    await loadOptions();
  }

  // ---- choosing and sending ---------------------------------------------------

  function addItem(kind, path) {
    if (typeof path !== "string" || path === "")
      return;
    if (state.items.some((i) => i.path === path))
      return;
    state.items.push({ kind: kind === "folder" ? "folder" : "file", path: path });
    renderItems();
  }

  function renderItems() {
    const ul = $("items");
    ul.textContent = "";
    state.items.forEach((item, index) => {
      const li = el("li", (item.kind === "folder" ? "folder  " : "file  ") + item.path + " ");
      li.appendChild(button("remove", () => {
        state.items.splice(index, 1);
        renderItems();
      }));
      ul.appendChild(li);
    });
  }

  async function chooseFiles() {
    const r = await api("GET", "choose-files");
    if (show("sendResult", r, "chosen") && Array.isArray(r.selectedFiles))
      r.selectedFiles.forEach((p) => addItem("file", p));
  }

  async function chooseFolder() {
    const r = await api("GET", "choose-folder");
    if (show("sendResult", r, "chosen"))
      addItem("folder", r.selectedFolder);
  }

  // What the client hands over for each item dropped on its window.
  window.HalvoDrage = function (kind, path) {
    addItem(kind, path);
  };

  // A drop in an ordinary browser: only names and times reach the page,
  // the client finds the local paths.
  async function dropped(ev) {
    ev.preventDefault();
    $("drop").classList.remove("over");
    if (!state.key || !ev.dataTransfer)
      return;
    const list = Array.from(ev.dataTransfer.files || []).map((f) => ({
      fileName: f.name, lastModifiedTime: f.lastModified,
    }));
    if (list.length === 0)
      return;
    const r = await api("PUT", "drag-files", list);
    if (show("sendResult", r, "dropped")) {
      (r.draggedFiles || []).forEach((p) => addItem("file", p));
      (r.draggedFolders || []).forEach((p) => addItem("folder", p));
    }
  }

  async function sendPackage() {
    if (state.items.length === 0) {
      $("sendResult").textContent = "choose files or a folder first";
      return;
    }
    const receivers = chosenReceivers();
    if (receivers.length === 0) {
      $("sendResult").textContent = "pick at least one receiver";
      return;
    }
    $("sendPackage").disabled = true;
    const r = await api("POST", "package", {
      projectId: $("project").value,
      title: $("title").value || state.items[0].path.split("/").pop(),
      notes: $("notes").value,
      receiverIds: receivers,
      fileNames: state.items.filter((i) => i.kind === "file").map((i) => i.path),
      folderNames: state.items.filter((i) => i.kind === "folder").map((i) => i.path),
    });
    $("sendPackage").disabled = !state.key;
    if (show("sendResult", r, "package " + (r.packageId || "") + " sent as task " + (r.taskId || ""))) {
      state.items = [];
      renderItems();
      await refreshTasks();
    }
  }

  // ---- tasks ----------------------------------------------------------------

  const tasks = new Map();   // taskId -> task object (latest seen)

  async function refreshTasks() {
    const lists = await Promise.all([
      api("GET", "task-list", undefined, { taskType: "upload", taskFinish: 0 }),
      api("GET", "task-list", undefined, { taskType: "download", taskFinish: 0 }),
      api("GET", "task-list", undefined, { taskType: "all", taskFinish: 1, pageNum: 1, pageSize: 50 }),
    ]);
    if (lists.some(sessionEnded))
      return;
    tasks.clear();
    for (const r of lists)
      for (const t of r.tasks || [])
        tasks.set(t.taskId, t);
    renderTasks();
  }

  async function keepAlive() {
    const r = await api("POST", "keepalive", {});
    if (sessionEnded(r) || r.error !== 0)
      return;
    for (const e of r.pkgEvents || [])
      logEvent("package " + e.packageId + " event " + e.event + (e.error ? " error " + e.error : ""));
    for (const e of r.taskEvents || [])
      logEvent("task " + e.taskId + " event " + e.event + " (" + e.paramint + ")" + (e.error ? " error " + e.error : ""));
    for (const t of r.tasks || [])
      tasks.set(t.taskId, Object.assign({}, tasks.get(t.taskId), t));
    renderTasks();
    if ((r.pkgEvents || []).length || (r.taskEvents || []).length)
      await refreshTasks();
  }

  async function poll() {
    await keepAlive();
    if (state.key && ++state.ticks % 3 === 0)
      await refreshTasks();
    if (state.openFiles)
      await openFiles(state.openFiles);
  }

  async function taskOperation(route, t, extra) {
    const body = Object.assign({ taskType: TYPES[t.taskType] || "", taskId: t.taskId }, extra || {});
    const r = await api("POST", route, body);
    logEvent(route + " " + t.taskName + ": " + describe(r));
    await refreshTasks();
  }

  function renderTasks() {
    const body = $("taskRows");
    body.textContent = "";
    const list = Array.from(tasks.values()).sort((a, b) => (b.taskBuildTime || 0) - (a.taskBuildTime || 0));
    for (const t of list) {
      const tr = el("tr");
      tr.dataset.taskId = t.taskId;
      tr.appendChild(el("td", t.taskName || t.title || t.taskId));
      tr.appendChild(el("td", TYPES[t.taskType] || t.taskType));
      tr.appendChild(el("td", STATES[t.taskState] || t.taskState, "state"));
      const f = t.transfer || {};
      tr.appendChild(progress(t.taskState === 2 ? 100 : f.percent));
      tr.appendChild(el("td", t.taskState === 1 ? bitrate(f.bitrate) : ""));
      const actions = el("td");
      actions.appendChild(button("files", () => openFiles({ taskType: TYPES[t.taskType], taskId: t.taskId,
                                                            name: t.taskName })));
      if (t.taskState !== 2) {
        actions.appendChild(button("start", () => taskOperation("start-task", t)));
        actions.appendChild(button("stop", () => taskOperation("stop-task", t)));
        actions.appendChild(button("up", () => taskOperation("move-task", t, { operation: "up" })));
        actions.appendChild(button("down", () => taskOperation("move-task", t, { operation: "down" })));
      }
      actions.appendChild(button("delete", async () => {
        const r = await api("POST", "delete-tasks", { taskType: TYPES[t.taskType] || "", taskIds: [t.taskId] });
        logEvent("delete " + t.taskName + ": " + describe(r));
        await refreshTasks();
      }));
      tr.appendChild(actions);
      body.appendChild(tr);
    }
  }

  async function openFiles(which) {
    state.openFiles = which;
    const r = await api("GET", "file-list", undefined, { taskType: which.taskType, taskId: which.taskId });
    $("fileList").hidden = false;
    $("fileListTitle").textContent = "Files of " + which.name + (r.error === 0 ? "" : ": " + describe(r));
    const rows = $("fileRows");
    rows.textContent = "";
    for (const f of r.files || []) {
      const tr = el("tr");
      const name = el("td", f.fileName);
      name.title = f.filePath || "";
      tr.appendChild(name);
      tr.appendChild(el("td", bytes(f.fileSize)));
      tr.appendChild(el("td", STATES[f.fileState] || f.fileState));
      tr.appendChild(progress(f.fileState === 2 ? 100 : (f.transfer || {}).percent));
      rows.appendChild(tr);
    }
  }

  // ---- transfer gates -------------------------------------------------------

  async function listGates() {
    const r = await api("GET", "tg-list");
    const ul = $("gateRows");
    ul.textContent = "";
    if (!show("gateResult", r, (r.tglist || []).length + " gates"))
      return;
    for (const g of r.tglist || []) {
      const li = el("li", g.tgName + "  " + g.tgPath + "  " + (g.enable ? "started" : "stopped") + " ");
      const path = { tgPath: g.tgPath };
      li.appendChild(button("start", () => gateOperation("start-tg", path)));
      li.appendChild(button("stop", () => gateOperation("stop-tg", path)));
      li.appendChild(button("up", () => gateOperation("move-tg", { tgPath: g.tgPath, operation: "up" })));
      li.appendChild(button("delete", () => gateOperation("delete-tg", path)));
      ul.appendChild(li);
    }
  }

  async function gateOperation(route, body) {
    const r = await api("POST", route, body);
    show("gateResult", r, route + " done");
    if (r.httpStatus === 200)
      await listGates();
  }

  async function createGate() {
    const r = await api("POST", "tg", {
      tgPath: $("gatePath").value,
      tgName: $("gateName").value,
      ownerID: state.userId,
      receiverIDs: chosenReceivers(),
      projectID: $("project").value,
      start: $("gateStart").checked ? 1 : 0,
    });
    if (show("gateResult", r, "gate created"))
      await listGates();
  }

  // ---- start ----------------------------------------------------------------

  function start() {
    $("apiPort").value = params.get("apiPort") || localStorage.getItem("velbrookApiPort") || "9887";
    $("apiPort").addEventListener("change", () => {
      localStorage.setItem("velbrookApiPort", String(apiPort()));
      loadVersions();
    });
    $("activate").addEventListener("click", activate);
    $("close").addEventListener("click", closeSession);
    $("loadOptions").addEventListener("click", loadOptions);
    $("saveOptions").addEventListener("click", saveOptions);
    $("chooseFiles").addEventListener("click", chooseFiles);
    $("chooseFolder").addEventListener("click", chooseFolder);
    $("clearItems").addEventListener("click", () => {
      state.items = [];
      renderItems();
    });
    $("sendPackage").addEventListener("click", sendPackage);
    $("closeFiles").addEventListener("click", () => {
      state.openFiles = null;
      $("fileList").hidden = true;
    });
    $("createGate").addEventListener("click", createGate);
    $("listGates").addEventListener("click", listGates);
    const drop = $("drop");
    drop.addEventListener("dragover", (ev) => {
      ev.preventDefault();
      drop.classList.add("over");
    });
    drop.addEventListener("dragleave", () => drop.classList.remove("over"));
    drop.addEventListener("drop", dropped);
    setActive(false);
    loadVersions();
    loadUsers().then(() => {
      if (params.get("autoActivate") === "1")
        activate();
    });
  }

  // For tests and the console: what the page knows, without the key.
  window.velbrookPage = {
    activate: activate,
    session: () => ({ active: !!state.key && state.timer !== 0, userId: state.userId, items: state.items.slice(),
                      tasks: Array.from(tasks.values()) }),
  };

  start();
})();
