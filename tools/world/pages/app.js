// The world's product pages: one script for every page kind. Each page renders from the
// product API (same origin, the session cookies), speaks the page bridge as product
// pages do, and reports what it shows to the world (POST /__world/page-report).
(function () {
  "use strict";

  var path = window.location.pathname.replace(/\/+$/, "") || "/";
  var KINDS = {
    "/app": "home", "/app/tools": "tools", "/app/explore": "explore", "/app/projects": "projects",
    "/app/library": "library", "/app/new-tab": "new-tab", "/app/settings": "settings",
    "/app/notifications": "notifications"
  };
  var kind = KINDS[path] ||
    (path.indexOf("/app/project/") === 0 ? "project" :
     path.indexOf("/app/projects/") === 0 ? "projects" :
     path.indexOf("/app/creation/") === 0 ? "creation" :
     path.indexOf("/app/designer/") === 0 ? "designer" :
     path.indexOf("/app/") === 0 ? "tool" : "unknown");
  var TITLES = {
    home: "Home", tools: "Tools", explore: "Explore", projects: "Projects", library: "Library",
    "new-tab": "New tab", settings: "Settings", notifications: "Notifications", tool: "Tool", designer: "Designer"
  };

  var app = document.getElementById("app");
  var shows = { kind: kind };
  var seq = 0;

  // --- the world

  // One report at a time, so that the world keeps them in the order the page made them.
  var reports = Promise.resolve();
  function report() {
    seq += 1;
    var body = JSON.stringify({ url: window.location.href, kind: kind, title: document.title, shows: shows, page_seq: seq });
    reports = reports.then(function () {
      return fetch("/__world/page-report", { method: "POST", headers: { "Content-Type": "application/json" }, body: body })
        .catch(function () { /* the world is only a witness */ });
    });
    return reports;
  }
  function show(key, value) {
    shows[key] = value;
    report();
  }

  // --- the product API

  function api(method, apiPath, body) {
    var init = { method: method, credentials: "same-origin", headers: { Accept: "application/json" } };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    return fetch("/app/api" + apiPath, init).then(function (response) {
      if (response.status === 401) {
        window.location.href = "/log-in";
        throw new Error("signed out");
      }
      if (!response.ok) throw new Error(apiPath + " answered " + response.status);
      return response.json();
    });
  }
  function projects() {
    return api("GET", "/projects/folders/projects?per_page=50&page=1").then(function (r) { return r.data; });
  }
  function folders(ref) {
    return api("GET", "/projects/folders/" + encodeURIComponent(ref) + "/folders?per_page=100&page=1")
      .then(function (r) { return r.data; });
  }
  function files(ref) {
    return api("GET", "/projects/folders/" + encodeURIComponent(ref) + "/files?per_page=100&page=1&order_by=created_at")
      .then(function (r) { return r.data; });
  }
  // Every folder below a project, breadth first, with its path.
  function tree(projectRef) {
    var out = [];
    var walk = function (ref, prefix) {
      return folders(ref).then(function (list) {
        return Promise.all(list.map(function (f) {
          var p = prefix ? prefix + "/" + f.name : f.name;
          out.push({ reference: f.reference, name: f.name, path: p });
          return walk(f.reference, p);
        }));
      });
    };
    return walk(projectRef, "").then(function () { return out; });
  }

  // --- drawing

  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === "text") node.textContent = attrs[k];
      else if (k.indexOf("on") === 0) node.addEventListener(k.slice(2), attrs[k]);
      else node.setAttribute(k, attrs[k]);
    });
    (children || []).forEach(function (c) { if (c) node.appendChild(c); });
    return node;
  }
  function tile(file) {
    var media = file.tool_file_type === "video"
      ? el("video", { src: file.url, muted: "", preload: "metadata" })
      : el("img", { src: file.url, alt: file.name });
    return el("a", { class: "tile", href: "/app/creation/" + file.creation.identifier, "data-creation": file.creation.identifier },
      [media, el("div", { class: "name", text: file.name })]);
  }
  function done(title) {
    document.title = title;
    shows.heading = (app.querySelector("h1") || {}).textContent || "";
    window.prerenderReady = true;
    report();
  }
  function failed(error) {
    app.textContent = "";
    app.appendChild(el("h1", { text: "Something went wrong" }));
    app.appendChild(el("p", { class: "muted", text: String(error && error.message || error) }));
    shows.error = String(error && error.message || error);
    done("Error");
  }

  function header(user) {
    var nav = document.querySelectorAll("#nav a");
    for (var i = 0; i < nav.length; i += 1) if (nav[i].getAttribute("data-kind") === kind) nav[i].className = "active";
    var box = document.getElementById("user");
    box.appendChild(el("img", { src: user.avatar, alt: "" }));
    box.appendChild(el("span", { id: "user-name", text: user.name }));
    box.appendChild(el("button", { class: "button", id: "sign-out", text: "Sign out", onclick: signOut }));
  }
  function signOut() {
    api("POST", "/auth/logout").then(function () { window.location.href = "/log-in"; }, function () {});
  }

  // --- pages

  var pages = {};

  pages.home = function (user) {
    app.appendChild(el("h1", { text: "Welcome back, " + user.name }));
    return projects().then(function (list) {
      app.appendChild(el("h2", { text: "Your projects" }));
      var grid = el("div", { class: "grid", id: "projects" });
      list.forEach(function (p) {
        grid.appendChild(el("a", { class: "tile", href: "/app/project/" + p.reference, "data-project": p.reference },
          [el("div", { class: "name", text: p.name })]));
      });
      app.appendChild(grid);
      shows.projects = list.map(function (p) { return p.name; });
      return Promise.all(list.map(function (p) { return projectFiles(p.reference); }));
    }).then(function (all) {
      var recent = [].concat.apply([], all.map(function (c) { return c.files; }))
        .sort(function (a, b) { return a.created_at < b.created_at ? 1 : -1; }).slice(0, 6);
      app.appendChild(el("h2", { text: "Recent creations" }));
      var grid = el("div", { class: "grid", id: "recent" });
      recent.forEach(function (file) { grid.appendChild(tile(file)); });
      app.appendChild(grid);
      shows.recent = recent.map(function (f) { return f.name; });
      done("Home");
    });
  };

  pages.projects = function () {
    app.appendChild(el("h1", { text: "Projects" }));
    return projects().then(function (list) {
      var grid = el("div", { class: "grid", id: "projects" });
      list.forEach(function (p) {
        grid.appendChild(el("a", { class: "tile", href: "/app/project/" + p.reference, "data-project": p.reference },
          [el("div", { class: "name", text: p.name })]));
      });
      app.appendChild(grid);
      shows.projects = list.map(function (p) { return p.name; });
      done("Projects");
    });
  };

  function projectFiles(projectRef) {
    return tree(projectRef).then(function (list) {
      return Promise.all(list.map(function (f) {
        return files(f.reference).then(function (fs) {
          return fs.map(function (file) { file.folderPath = f.path; file.folderRef = f.reference; return file; });
        });
      })).then(function (lists) { return { folders: list, files: [].concat.apply([], lists) }; });
    });
  }

  pages.project = function () {
    var ref = decodeURIComponent(path.split("/")[3] || "");
    return projects().then(function (list) {
      var project = list.filter(function (p) { return p.reference === ref; })[0];
      if (!project) throw new Error("No such project");
      app.appendChild(el("h1", { text: project.name }));
      return projectFiles(ref).then(function (content) {
        content.folders.forEach(function (f) {
          app.appendChild(el("h2", { text: f.path, "data-folder": f.reference }));
          var grid = el("div", { class: "grid" });
          content.files.filter(function (file) { return file.folderRef === f.reference; })
            .forEach(function (file) { grid.appendChild(tile(file)); });
          app.appendChild(grid);
        });
        remoteControls(content);
        shows.project = project.name;
        shows.folders = content.folders.map(function (f) { return f.path; });
        shows.files = content.files.map(function (f) { return f.folderPath + "/" + f.name; });
        done(project.name);
      });
    });
  };

  pages.library = function () {
    app.appendChild(el("h1", { text: "Library" }));
    return projects().then(function (list) {
      return Promise.all(list.map(function (p) { return projectFiles(p.reference); }));
    }).then(function (all) {
      var grid = el("div", { class: "grid", id: "library" });
      var names = [];
      all.forEach(function (c) {
        c.files.forEach(function (file) { grid.appendChild(tile(file)); names.push(file.name); });
      });
      app.appendChild(grid);
      shows.files = names;
      done("Library");
    });
  };

  pages.tools = function () {
    app.appendChild(el("h1", { text: "Tools" }));
    var grid = el("div", { class: "grid" });
    ["image-generator", "video-generator", "upscaler"].forEach(function (t) {
      grid.appendChild(el("a", { class: "tile", href: "/app/tools/" + t }, [el("div", { class: "name", text: t })]));
    });
    app.appendChild(grid);
    shows.tools = ["image-generator", "video-generator", "upscaler"];
    done("Tools");
    return Promise.resolve();
  };

  pages.explore = function () {
    app.appendChild(el("h1", { text: "Explore" }));
    app.appendChild(el("p", { class: "muted", text: "Creations of the community appear here." }));
    done("Explore");
    return Promise.resolve();
  };

  pages["new-tab"] = function () {
    app.appendChild(el("h1", { text: "New tab" }));
    done("New tab");
    return Promise.resolve();
  };

  pages.creation = function () {
    var identifier = decodeURIComponent(path.split("/")[3] || "");
    return projects().then(function (list) {
      return Promise.all(list.map(function (p) { return projectFiles(p.reference); }));
    }).then(function (all) {
      var file = null;
      all.forEach(function (c) { c.files.forEach(function (f) { if (f.creation.identifier === identifier) file = f; }); });
      if (!file) throw new Error("No such creation");
      app.appendChild(el("h1", { text: file.name }));
      var media = file.tool_file_type === "video"
        ? el("video", { id: "player", src: file.url, controls: "", preload: "auto", width: "480" })
        : el("img", { id: "picture", src: file.url, alt: file.name, width: "480" });
      app.appendChild(media);
      shows.creation = identifier;
      shows.name = file.name;
      shows.media = file.tool_file_type;
      if (media.tagName === "VIDEO") {
        media.addEventListener("loadedmetadata", function () { show("video_duration", media.duration); });
        media.addEventListener("playing", function () { show("video_playing", true); });
      }
      creationFeatures(file, media);
      done(file.name);
    });
  };

  // --- the native features a creation page reaches through the page bridge

  var desktop = function () { return window.tessaranDesktop || {}; };
  // A web event to the program, through the page bridge.
  var emit = function (name, payload) {
    window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name: name, payload: payload } }));
  };
  var requestId = function (prefix) { return prefix + "-" + Date.now().toString(36) + Math.random().toString(36).slice(2, 8); };
  var downloadHost = function (file) { return file.tool_file_type === "video" ? "mp4.tessaran.test" : "png.tessaran.test"; };
  var extension = function (file) { return file.url.slice(file.url.lastIndexOf(".") + 1); };

  // Native features get the creation's download URL, as the product hands it out.
  function creationFeatures(file, media) {
    api("GET", "/creations/" + encodeURIComponent(file.creation.identifier) + "/media").then(function (answer) {
      shows.media_download_url = answer.url;
      nativeFeatures(file, media, answer.url);
      report();
    }, function (error) { show("media_error", String(error && error.message || error)); });
  }

  function nativeFeatures(file, media, sourceUrl) {
    var status = el("div", { id: "status", class: "muted" });
    var bar = el("div", { class: "toolbar" });
    app.appendChild(bar);
    app.appendChild(status);
    var say = function (text) { status.textContent = text; };

    var href = "https://" + downloadHost(file) + "/" + file.creation.identifier + "." + extension(file);
    bar.appendChild(el("a", { class: "button", id: "download", href: href, download: file.name + "." + extension(file), text: "Download" }));
    shows.download_url = href;

    if (file.tool_file_type === "video") {
      var exportApi = desktop().export;
      var exportButton = function (id, text, output) {
        bar.appendChild(el("button", { class: "button primary", id: id, text: text, onclick: function () {
          if (!exportApi) return say("Export needs Tessaran Desktop");
          shows.export_id = requestId("export");
          exportApi.request({ id: shows.export_id, url: sourceUrl, label: file.name, output: output });
          show("export_requested", output.container);
        } }));
      };
      exportButton("export", "Export MP4", { container: "mp4", video: { codec: "h264" }, audio: { codec: "aac" } });
      exportButton("export-webm", "Export WebM", { container: "webm", video: { codec: "vp9" }, audio: { codec: "none" } });
      bar.appendChild(el("button", { class: "button", id: "export-cancel", text: "Cancel export", onclick: function () {
        if (exportApi && shows.export_id) exportApi.cancel(shows.export_id);
      } }));
      if (exportApi) {
        exportApi.onState(function (state) {
          var jobs = state && Array.isArray(state.jobs) ? state.jobs : [];
          var job = jobs.filter(function (j) { return shows.export_id && j.id === shows.export_id; })[0] || null;
          shows.tool = state && state.component ? state.component : null;
          shows.export = job || null;
          if (job) say("Export: " + job.phase + (job.progress != null ? " " + Math.round(job.progress * 100) + "%" : ""));
          else if (shows.tool) say("Video tool: " + shows.tool.status);
          report();
        });
      }
      shows.export_available = !!exportApi;

      bar.appendChild(el("button", { class: "button", id: "copy-video", text: "Copy video", onclick: function () {
        var copy = desktop().copyVideo;
        if (typeof copy !== "function") return say("Copying needs Tessaran Desktop");
        copy({ url: sourceUrl, filename: file.name + ".mp4", mimeType: "video/mp4" }).then(function (result) {
          show("copy_video", result);
          say(result.ok ? "Video copied" : "Copy failed: " + result.code);
        });
      } }));

      var frames = desktop().videoFrames;
      var strip = el("div", { id: "frames" });
      app.appendChild(strip);
      bar.appendChild(el("button", { class: "button", id: "scrub", text: "Scrub frames", onclick: function () {
        if (!frames) return say("Scrubbing needs Tessaran Desktop");
        shows.scrub_id = requestId("scrub");
        frames.open(shows.scrub_id, sourceUrl);
        show("scrub_requested", true);
      } }));
      if (frames) {
        frames.onState(function (state) {
          var session = state && state.sessions && shows.scrub_id ? state.sessions[shows.scrub_id] : null;
          shows.scrub = session;
          if (session && session.token && session.readyTo != null && strip.childNodes.length === 0) {
            var last = Math.min(session.readyTo, (session.frameCount || 1) - 1);
            var picks = [0, Math.floor(last / 2), last];
            shows.frames_shown = [];
            picks.forEach(function (frame) {
              frames.seek(shows.scrub_id, frame);
              var img = el("img", { src: frames.frameUrl(session.token, frame), alt: "frame " + frame, "data-frame": String(frame) });
              img.addEventListener("load", function () {
                shows.frames_shown.push({ frame: frame, width: img.naturalWidth, height: img.naturalHeight });
                report();
              });
              img.addEventListener("error", function () { show("frame_error", frame); });
              strip.appendChild(img);
            });
          }
          if (session) say("Frames: " + session.phase + " " + (session.readyTo != null ? session.readyTo + 1 : 0) + "/" + session.frameCount);
          report();
        });
      }
    }
  }

  // A tool page shows the media it was opened with (a local file from the program, or a creation).
  pages.tool = function () {
    var params = new URLSearchParams(window.location.search);
    var given = params.get("image") || params.get("startFrame") || params.get("video") || params.get("videoUrl");
    var name = path.slice(path.lastIndexOf("/") + 1);
    app.appendChild(el("h1", { text: name.replace(/-/g, " ") }));
    shows.tool_name = name;
    shows.media_url = given;
    if (given) {
      var isVideo = /\/video\.[a-z0-9]+$/.test(given) || params.has("video") || params.has("videoUrl");
      var media = isVideo ? el("video", { id: "picked", src: given, controls: "" }) : el("img", { id: "picked", src: given, alt: "picked media", width: "480" });
      app.appendChild(media);
      media.addEventListener(isVideo ? "loadedmetadata" : "load", function () {
        show("media_loaded", isVideo ? { duration: media.duration } : { width: media.naturalWidth, height: media.naturalHeight });
      });
      media.addEventListener("error", function () { show("media_error", true); });
    } else {
      app.appendChild(el("p", { class: "muted", text: "Open a picture or a video with Tessaran Desktop to start here." }));
      generator(name);
    }
    done(name);
    return Promise.resolve();
  };

  // A generation job as the product runs one: the page asks to hear when it completes,
  // watches it, and reports the finished job to the program.
  function generator(tool) {
    var status = el("div", { id: "job-status", class: "muted" });
    var watch = function (job) {
      fetch("/__world/jobs/" + encodeURIComponent(job.id)).then(function (r) { return r.json(); }).then(function (now) {
        if (now.status !== "done") return window.setTimeout(function () { watch(now); }, 250);
        status.textContent = "Your image is ready";
        emit("job-complete", {
          status: "done", id: now.id, title: "Your image is ready", body: "Generated with " + tool,
          url: window.location.origin + "/app/creation/" + now.creation, creationType: "image"
        });
        show("job", now);
      }, function () { window.setTimeout(function () { watch(job); }, 250); });
    };
    app.appendChild(el("div", { class: "toolbar" }, [el("button", { class: "button primary", id: "generate", text: "Generate image", onclick: function () {
      fetch("/__world/jobs", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ tool: tool }) })
        .then(function (r) { return r.json(); }).then(function (job) {
          emit("notify-on-completion", { id: job.id });
          status.textContent = "Generating…";
          show("job", job);
          watch(job);
        });
    } })]));
    app.appendChild(status);
  }

  // Notices the program hands to the page (job results, sign-in, ...), and the page's locale.
  pages.notifications = function () {
    app.appendChild(el("h1", { text: "Notifications" }));
    var list = el("ul", { id: "notices" });
    app.appendChild(list);
    shows.notices = [];
    done("Notifications");
    return Promise.resolve();
  };

  function watchNotices() {
    var notices = desktop().notifications;
    if (!notices) return;
    notices.onNotification(function (notice) {
      // As the product's pages: every page draws download and export notices itself (a
      // toast), the notifications page lists everything; the rest goes back to the program.
      var drawn = notice.kind === "download" || notice.kind === "export";
      (shows.notices = shows.notices || []).push({ id: notice.id, kind: notice.kind, title: notice.title,
        subject: notice.subject, body: notice.body, drawn: drawn });
      var list = document.getElementById("notices");
      if (list) list.appendChild(el("li", { text: (notice.title || "") + " " + (notice.body || "") }));
      if (drawn) toast(notice);
      report();
      return drawn || kind === "notifications";
    });
  }

  function toast(notice) {
    var box = el("div", { class: "toast", role: "status", "aria-label": notice.title || "" },
      [el("strong", { text: notice.title || "" }), el("div", { class: "muted", text: notice.subject || notice.body || "" })]);
    document.body.appendChild(box);
    setTimeout(function () { box.remove(); }, 8000);
  }

  function localeControl() {
    var locale = window.__tessaranDesktopLocale;
    shows.locale = locale ? locale.locale : null;
    if (!locale) return;
    var box = document.getElementById("user");
    var select = el("select", { id: "locale", "aria-label": "Language" });
    ["en_US", "de_DE", "fr_FR", "es_ES", "ja_JP"].forEach(function (code) {
      var option = el("option", { value: code, text: code });
      if (code === locale.locale) option.selected = true;
      select.appendChild(option);
    });
    select.addEventListener("change", function () {
      show("locale_requested", { locale: select.value, accepted: locale.requestChange(select.value) });
    });
    box.insertBefore(select, box.firstChild);
  }

  // The product's socket tells its pages about changes made elsewhere, and a page running in
  // the desktop hands each one to the program as "sync-ws-event". Here the world's change
  // feed stands in for the socket. The position survives a reload, so the change a page's own
  // button made before reloading still goes out.
  function watchChanges() {
    if (!window.__tessaranDesktopEventBridge) return;
    var key = "world-change-seq";
    var next = function (seq) {
      window.setTimeout(function () { poll(seq); }, 1000);
    };
    var poll = function (seq) {
      fetch("/__world/changes" + (seq === null ? "" : "?after=" + seq)).then(function (r) { return r.json(); }).then(function (feed) {
        (feed.changes || []).forEach(function (change) {
          emit("sync-ws-event", { folderReference: change.folders, identifier: change.identifier, event: change.event });
        });
        sessionStorage.setItem(key, String(feed.seq));
        next(feed.seq);
      }, function () { next(seq); });
    };
    var saved = sessionStorage.getItem(key);
    poll(saved === null ? null : Number(saved));
  }

  // World controls on the project page: a remote rename, move and delete, as another device would make them.
  function remoteControls(content) {
    var bar = el("div", { class: "toolbar", id: "remote" });
    var first = function () { return content.files[0]; };
    var post = function (what, body) {
      return fetch("/__world/remote/" + what, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) })
        .then(function () { window.location.reload(); });
    };
    bar.appendChild(el("button", { class: "button", id: "remote-rename", text: "Rename first file elsewhere", onclick: function () {
      if (first()) post("rename", { creation: first().creation.identifier, name: first().name + " (renamed)" });
    } }));
    bar.appendChild(el("button", { class: "button", id: "remote-move", text: "Move first file to the last folder", onclick: function () {
      var target = content.folders[content.folders.length - 1];
      if (first() && target) post("move", { creation: first().creation.identifier, folder: target.reference });
    } }));
    bar.appendChild(el("button", { class: "button", id: "remote-delete", text: "Delete first file elsewhere", onclick: function () {
      if (first()) post("delete", { creation: first().creation.identifier });
    } }));
    app.appendChild(bar);
  }

  pages.unknown = function () {
    app.appendChild(el("h1", { text: TITLES[kind] || "Page" }));
    done(TITLES[kind] || "Page");
    return Promise.resolve();
  };

  api("GET", "/auth/verify").then(function (r) {
    var user = r.userData;
    shows.user = user.name;
    header(user);
    localeControl();
    watchNotices();
    watchChanges();
    app.textContent = "";
    return (pages[kind] || pages.unknown)(user);
  }).catch(failed);
})();
