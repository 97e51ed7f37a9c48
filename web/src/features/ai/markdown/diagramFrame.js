// The diagram frame's own script: a file of its own (not inline), so the
// window's policy admits it by address. Its data arrives as the frame's name.
// It loads the library, renders once, checks the picture's size and answers
// its parent exactly once. viewBoxSize is kept in step with the one in
// MermaidDiagram.tsx (the tests compare the two).
(function () {
  function viewBoxSize(viewBox, limit) {
    var parts = (viewBox || "").trim().split(/[\s,]+/);
    if (parts.length !== 4) return null;
    var n = parts.map(Number);
    for (var i = 0; i < 4; i++) if (parts[i] === "" || !isFinite(n[i])) return null;
    if (!(n[2] > 0 && n[3] > 0 && n[2] <= limit && n[3] <= limit)) return null;
    return { width: n[2], height: n[3] };
  }
  window.pmxViewBoxSize = viewBoxSize;
  var d;
  try {
    d = JSON.parse(window.name);
  } catch (e) {
    return;
  }
  if (!d || typeof d !== "object") return;
  var sent = false;
  function report(result) {
    if (sent) return;
    sent = true;
    parent.postMessage({ type: d.type, token: d.token, result: result }, "*");
  }
  document.documentElement.style.background = d.surface;
  document.body.style.background = d.surface;
  document.addEventListener("securitypolicyviolation", function () { report(null); });
  var script = document.createElement("script");
  script.src = d.library;
  script.onerror = function () { report(null); };
  script.onload = function () {
    try {
      var m = window.mermaid;
      m.initialize({
        startOnLoad: false,
        securityLevel: "strict",
        suppressErrorRendering: true,
        theme: d.dark ? "dark" : "default",
        themeVariables: { background: d.surface },
        htmlLabels: false,
        // The classic layered layout: the library's default engine takes
        // several times as long for the same flowchart in the window's engine.
        layout: "dagre",
        flowchart: { htmlLabels: false },
        maxTextSize: d.maxTextSize,
        maxEdges: 500,
        secure: ["secure", "securityLevel", "startOnLoad", "suppressErrorRendering", "maxTextSize", "maxEdges", "htmlLabels", "flowchart"]
      });
      m.render("diagram", d.source, document.getElementById("chart")).then(function (out) {
        var svg = new DOMParser().parseFromString(out.svg, "image/svg+xml").documentElement;
        var size = viewBoxSize(svg.getAttribute("viewBox"), d.maxSide);
        if (!size || svg.localName !== "svg") throw new Error("Invalid size");
        svg.setAttribute("width", String(size.width));
        svg.setAttribute("height", String(size.height));
        svg.style.backgroundColor = d.surface;
        report(new XMLSerializer().serializeToString(svg));
      }).catch(function () { report(null); });
    } catch (e) {
      report(null);
    }
  };
  document.head.appendChild(script);
})();
