// Drives the timeline page like a user (hover, click, wheel, drag) and writes what happened on
// <body> as data-test-* attributes for check_timeline.py. Appended to a page after its script.
(function () {
  var page = window.timelinePage, canvas = document.getElementById("canvas");
  var out = [];
  function mouse(type, p, target) {
    (target || canvas).dispatchEvent(new MouseEvent(type, { clientX: p.x, clientY: p.y,
                                                            bubbles: true, button: 0 }));
  }
  try {
    out.push(["fragment", document.body.getAttribute("data-selected")]);
    var p = page.position(0, 736);
    mouse("mousemove", p);
    var tip = document.getElementById("tooltip").textContent;
    out.push(["hover", /transfer #0 \S+\s+\(multicast\)/.test(tip) && tip.indexOf("0x50000") >= 0 &&
                       tip.indexOf("receive on tile 736") >= 0 ? "ok" : tip]);
    // the send's tooltip lists where its receivers write; the paired send's pair tile has a bar
    var s = page.position(0, 0);
    mouse("mousemove", s);
    tip = document.getElementById("tooltip").textContent;
    out.push(["send-hover", tip.indexOf("receiver addresses 0x60000, 0x60000") >= 0 ? "ok" : tip]);
    var r = page.position(3, 47);
    if (r) mouse("mousemove", r);
    tip = document.getElementById("tooltip").textContent;
    out.push(["reserved", r && tip.indexOf("reserved on tile 47: 0..64") >= 0 ? "ok" : tip]);
    // reply (selected by the fragment) forwards what scatter and forward write on tile 1286:
    // its tooltip names both with their bytes, and an arrow joins each pair of bars there
    var f = page.position(2, 1286);
    mouse("mousemove", f);
    tip = document.getElementById("tooltip").textContent;
    out.push(["orders",
              tip.indexOf("after #0 scatter, forwards what it wrote: tile 1286 " +
                          "0x60000..0x60100") >= 0 &&
              tip.indexOf("after #1 forward, forwards what it wrote: tile 1286 " +
                          "0x60100..0x60190") >= 0 ? "ok" : tip]);
    // forward says why it is where it is: tile 1286 still receives scatter
    var w = page.position(1, 736);
    if (w) mouse("mousemove", w);
    tip = document.getElementById("tooltip").textContent;
    out.push(["cause", w && tip.indexOf("placed at 44 because tile 1286 receives #0 scatter " +
                                        "until 117") >= 0 ? "ok" : tip]);
    mouse("mousemove", f);
    var arrows = [document.body.getAttribute("data-arrows")];
    mouse("mousemove", p);
    mouse("mousedown", p);
    mouse("mouseup", p);
    out.push(["click", document.body.getAttribute("data-selected")]);
    // scatter, now selected and hovered, has one ordering: reply forwards what it delivers
    arrows.push(document.body.getAttribute("data-arrows"));
    out.push(["order-arrows", arrows.join(",")]);
    var before = page.view();
    canvas.dispatchEvent(new WheelEvent("wheel", { clientX: p.x, clientY: p.y, deltaY: -400,
                                                   bubbles: true, cancelable: true }));
    var after = page.view(), q = page.position(0, 736);
    out.push(["zoom", after.pxPerCycle > before.pxPerCycle * 1.5 && Math.abs(q.x - p.x) < 1
                      ? "ok" : JSON.stringify([before, after, p, q])]);
    mouse("mousedown", q);
    mouse("mousemove", { x: q.x - 120, y: q.y }, window);
    mouse("mouseup", { x: q.x - 120, y: q.y }, window);
    var dragged = page.view();
    out.push(["drag", Math.abs((dragged.x0 - after.x0) * after.pxPerCycle - 120) < 1 &&
                      document.body.getAttribute("data-selected") === "0"
                      ? "ok" : JSON.stringify([after, dragged])]);
  } catch (e) {
    out.push(["exception", String(e)]);
  }
  out.forEach(function (kv) { document.body.setAttribute("data-test-" + kv[0], kv[1]); });
})();
