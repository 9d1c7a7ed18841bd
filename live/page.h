// The live page: its HTML, script and style, served by the program itself (it needs nothing from
// the internet). Every text that comes from a transmission or the run is put into the page as
// text (textContent), never as markup.
#pragma once

namespace tolvane {

// Shows a run in the browser from three embedded texts: markup that is an empty frame, a script
// that fills it and a style that colours the result. The script opens /events, parses each message
// as JSON and passes it by its type to the function that draws it. They are tied together only by
// strings: the script finds elements by id, and the style matches class names the script sets, so
// a rename must be made in each of them. The eight headings of the transmissions table match the
// eight cells tx() creates and fills by position.
inline constexpr char kLivePageHtml[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tolvane: listening</title>
<link rel="stylesheet" href="/live.css">
</head>
<body>
<header><h1>Tolvane: listening</h1><span id="conn" class="conn off">connecting</span></header>
<section id="band">
  <div class="bandhead"><h2>Audio band</h2>
    <div id="level"><span class="lbl">input</span><div class="meter"><div id="rms"></div><div id="peak"></div></div>
      <span id="leveltext">-</span><span id="clip" class="clip">clipping</span></div>
  </div>
  <canvas id="spectrum" width="1024" height="150"></canvas>
  <canvas id="waterfall" width="1024" height="220"></canvas>
  <div class="legend"><span class="sub">sub-carriers</span> <span class="tone">leader/trailer tones</span></div>
</section>
<section><h2>Transmissions</h2>
<table id="transmissions"><thead><tr><th>#</th><th>start</th><th>state</th><th>mode</th><th>blocks</th><th>SNR</th><th>bad</th><th>outcome</th></tr></thead><tbody></tbody></table>
</section>
<section><h2>Files received</h2>
<table id="files"><thead><tr><th>#</th><th>name</th><th>size</th><th>state</th><th>damaged bytes</th><th></th></tr></thead><tbody></tbody></table>
</section>
<section><h2>Messages</h2><div id="messages"></div></section>
<script src="/live.js"></script>
</body>
</html>
)HTML";

// The JS delimiter is needed because the script itself contains a parenthesis followed by a quote,
// which would end a plain raw string. A hello event must come first and carry both lists, since
// markers() loops over them; it also empties the tables, so the state resent after a reconnect
// replaces the old rows. tx() rewrites every cell but the number, so a field left out of an event
// blanks its cell. band() copies the waterfall down two pixels, then paints the new row on top. A
// level of -60 dB in a 150-pixel spectrum is drawn at y = 75.
inline constexpr char kLivePageScript[] = R"JS("use strict";
(function () {
  const $ = (id) => document.getElementById(id);
  const spectrum = $("spectrum"), fall = $("waterfall");
  const sctx = spectrum.getContext("2d"), fctx = fall.getContext("2d");
  let config = { subcarriers: [], tones: [] };
  let topHz = 3000;
  const rows = new Map();
  const fileRows = new Map();

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function colour(db) {
    const v = Math.max(0, Math.min(1, (db + 110) / 90));
    const r = Math.round(255 * Math.min(1, Math.max(0, 2 * v - 0.6)));
    const g = Math.round(255 * Math.min(1, Math.max(0, 2 * v - 1)));
    const b = Math.round(255 * Math.min(1, v * 2.2) * (1 - Math.max(0, v - 0.7)));
    return "rgb(" + r + "," + g + "," + b + ")";
  }
  function markers(ctx, h) {
    const w = ctx.canvas.width;
    ctx.lineWidth = 1;
    for (const [list, style] of [[config.tones, "rgba(255,160,40,0.8)"], [config.subcarriers, "rgba(90,200,255,0.9)"]]) {
      ctx.strokeStyle = style;
      ctx.setLineDash(style.startsWith("rgba(255") ? [3, 3] : []);
      for (const f of list) {
        const x = Math.round(f / topHz * w) + 0.5;
        ctx.beginPath(); ctx.moveTo(x, 0); ctx.lineTo(x, h); ctx.stroke();
      }
    }
    ctx.setLineDash([]);
  }
  function band(ev) {
    topHz = ev.top_hz || topHz;
    const db = ev.db, n = db.length, w = spectrum.width, h = spectrum.height;
    sctx.fillStyle = "#0b1020"; sctx.fillRect(0, 0, w, h);
    markers(sctx, h);
    sctx.strokeStyle = "#e8f0ff"; sctx.beginPath();
    for (let i = 0; i < n; i++) {
      const x = i / n * w, y = h * (-Math.max(-120, db[i]) / 120);
      if (i === 0) sctx.moveTo(x, y); else sctx.lineTo(x, y);
    }
    sctx.stroke();
    fctx.drawImage(fall, 0, 0, fall.width, fall.height - 2, 0, 2, fall.width, fall.height - 2);
    const cw = fall.width / n;
    for (let i = 0; i < n; i++) { fctx.fillStyle = colour(db[i]); fctx.fillRect(i * cw, 0, Math.ceil(cw), 2); }
    const pct = (d) => Math.max(0, Math.min(100, (d + 60) / 60 * 100)) + "%";
    $("rms").style.width = pct(ev.rms_dbfs);
    $("peak").style.left = pct(ev.peak_dbfs);
    $("leveltext").textContent = "peak " + ev.peak_dbfs.toFixed(1) + " dBFS, rms " + ev.rms_dbfs.toFixed(1) + " dBFS" +
      (ev.clipped_total > 0 ? ", " + ev.clipped_total + " samples clipped" : "");
    $("clip").classList.toggle("on", ev.clipped > 0);
  }
  function tx(ev) {
    let r = rows.get(ev.index);
    if (!r) {
      r = document.createElement("tr");
      for (let i = 0; i < 8; i++) r.appendChild(el("td"));
      r.cells[0].textContent = String(ev.index);
      rows.set(ev.index, r);
      const body = $("transmissions").tBodies[0];
      let before = null;
      for (const row of body.rows) if (Number(row.dataset.index) > ev.index) { before = row; break; }
      body.insertBefore(r, before);
      r.dataset.index = String(ev.index);
    }
    r.dataset.state = ev.state;
    r.className = "st-" + ev.state;
    r.cells[1].textContent = ev.time ? ev.time + " (sample " + ev.first + ")" : (ev.first !== undefined ? "sample " + ev.first : "");
    let state = ev.state;
    if (ev.state === "decoding" && ev.stage) state += ": " + ev.stage + (ev.percent >= 0 ? " " + ev.percent + "%" : "");
    r.cells[2].textContent = state;
    r.cells[3].textContent = ev.mode !== undefined && ev.mode >= 0 ? String(ev.mode) : "";
    const strip = el("div", null, "blocks");
    for (const c of ev.blocks || "") strip.appendChild(el("span", null, c === "+" ? "good" : c === "-" ? "bad" : "none"));
    r.cells[4].replaceChildren(strip);
    r.cells[5].textContent = ev.snr_db !== undefined ? ev.snr_db.toFixed(1) + " dB" : "";
    r.cells[6].textContent = ev.bad_blocks !== undefined ? ev.bad_blocks + " of " + ev.block_count : "";
    r.cells[7].textContent = ev.final_line ? ev.final_line + (ev.exit !== undefined ? " (exit value " + ev.exit + ")" : "") : "";
    r.cells[7].className = "outcome";
  }
  function file(ev) {
    const id = Number(ev.id);
    if (!Number.isInteger(id) || fileRows.has(id)) return;
    const r = document.createElement("tr");
    r.dataset.id = String(id);
    r.appendChild(el("td", id));
    r.appendChild(el("td", ev.name, "name"));
    r.appendChild(el("td", ev.size + " bytes"));
    r.appendChild(el("td", ev.intact ? "intact" : (ev.write_failed ? "incomplete" : "damaged"), ev.intact ? "good" : "bad"));
    r.appendChild(el("td", (ev.bad_ranges || []).map((p) => p[0] + "-" + p[1]).join(", ")));
    const a = el("a", "download", "download");
    a.href = "/file/" + id;
    a.setAttribute("download", "");
    const td = el("td"); td.appendChild(a); r.appendChild(td);
    $("files").tBodies[0].appendChild(r);
    fileRows.set(id, r);
  }
  function msg(ev) {
    const box = $("messages");
    box.appendChild(el("div", ev.text, "line"));
    while (box.childNodes.length > 400) box.removeChild(box.firstChild);
    box.scrollTop = box.scrollHeight;
  }
  function reset() {
    rows.clear(); fileRows.clear();
    $("transmissions").tBodies[0].replaceChildren();
    $("files").tBodies[0].replaceChildren();
    $("messages").replaceChildren();
  }
  function connect() {
    const es = new EventSource("/events");
    es.onopen = () => { $("conn").textContent = "live"; $("conn").className = "conn on"; };
    es.onerror = () => { $("conn").textContent = "disconnected"; $("conn").className = "conn off"; };
    es.onmessage = (m) => {
      let ev;
      try { ev = JSON.parse(m.data); } catch (e) { return; }
      switch (ev.type) {
        case "hello": reset(); config = ev; break;
        case "band": band(ev); break;
        case "tx": tx(ev); break;
        case "file": file(ev); break;
        case "msg": msg(ev); break;
        default: break;
      }
    };
  }
  sctx.fillStyle = "#0b1020"; sctx.fillRect(0, 0, spectrum.width, spectrum.height);
  fctx.fillStyle = "#0b1020"; fctx.fillRect(0, 0, fall.width, fall.height);
  connect();
})();
)JS";

// The script sets #rms width and #peak left in percent of .meter, which must stay positioned for
// the peak mark to be placed inside it: -15 dBFS gives 75%, or 135 of 180 pixels. Block marks are
// empty spans, so they show only through their fixed size; at 6 pixels plus a 1-pixel gap, 43 fill
// a 300-pixel row. The clipping label is hidden by visibility, which keeps its space so the meter
// does not shift. Legend colours repeat those in markers() and must change with them. States
// without an st- rule keep the normal text colour.
inline constexpr char kLivePageStyle[] =
    R"CSS(body { font-family: sans-serif; margin: 0 1.5em 2em; background: #f5f6f8; color: #1c2230; }
header { display: flex; align-items: center; gap: 1em; }
h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin: 1em 0 0.4em; }
.conn { padding: 0.1em 0.6em; border-radius: 1em; font-size: 0.85em; }
.conn.on { background: #c8f0cf; } .conn.off { background: #f4d0d0; }
canvas { display: block; width: 100%; max-width: 1024px; background: #0b1020; }
#spectrum { height: 150px; } #waterfall { height: 220px; margin-top: 2px; }
.bandhead { display: flex; align-items: center; gap: 2em; max-width: 1024px; justify-content: space-between; }
#level { display: flex; align-items: center; gap: 0.6em; font-size: 0.85em; }
.meter { position: relative; width: 180px; height: 10px; background: #d9dde5; }
#rms { height: 100%; width: 0; background: #3a9d4c; }
#peak { position: absolute; top: -2px; width: 2px; height: 14px; background: #1c2230; left: 0; }
.clip { visibility: hidden; background: #d32f2f; color: white; padding: 0 0.4em; border-radius: 3px; }
.clip.on { visibility: visible; }
.legend { font-size: 0.8em; margin-top: 0.3em; }
.legend .sub { border-left: 3px solid rgb(90,200,255); padding-left: 0.3em; }
.legend .tone { border-left: 3px dashed rgb(255,160,40); padding-left: 0.3em; margin-left: 1em; }
table { border-collapse: collapse; font-size: 0.85em; background: white; }
th, td { border: 1px solid #d9dde5; padding: 0.25em 0.5em; text-align: left; vertical-align: top; }
.blocks { display: flex; flex-wrap: wrap; max-width: 300px; gap: 1px; }
.blocks span { width: 6px; height: 10px; display: inline-block; }
.blocks .good { background: #3a9d4c; } .blocks .bad { background: #d32f2f; } .blocks .none { background: #ccc; }
tr.st-intact td.outcome, td.good { color: #1f7a33; } tr.st-damaged td.outcome, tr.st-failed td.outcome, td.bad { color: #b71c1c; }
#messages { font-family: monospace; font-size: 0.8em; background: white; border: 1px solid #d9dde5; max-height: 16em; overflow-y: auto; padding: 0.3em; white-space: pre-wrap; }
)CSS";

} // namespace tolvane
