// Round-video recording (not here yet) and the story rings.

/* ---------- story rings ---------- */
// One arc per story item around an avatar: green while unseen, grey once seen.
var STORY_SVG_NS = 'http://www.w3.org/2000/svg';

function storyRingSvgEl(items) {
  var list = Array.isArray(items) ? items : [];
  var n = Math.max(1, list.length);
  var C = 2 * Math.PI * 27;
  var seg = 360 / n;
  var gap = n > 1 ? 10 : 0;
  var arc = (seg - gap) / 360 * C;
  var svg = document.createElementNS(STORY_SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 60 60');
  svg.setAttribute('class', 'story-ring-svg');
  for (var i = 0; i < n; i++) {
    var it = list[i];
    var c = document.createElementNS(STORY_SVG_NS, 'circle');
    c.setAttribute('cx', '30');
    c.setAttribute('cy', '30');
    c.setAttribute('r', '27');
    c.setAttribute('fill', 'none');
    c.setAttribute('stroke-width', '3');
    c.setAttribute('stroke-linecap', 'round');
    c.setAttribute('stroke', it && !it.seen ? '#33d15f' : '#c9c9c9');
    c.setAttribute('stroke-dasharray', arc.toFixed(2) + ' ' + (C - arc).toFixed(2));
    c.setAttribute('transform', 'rotate(' + (i * seg - 90 + gap / 2) + ' 30 30)');
    svg.appendChild(c);
  }
  return svg;
}

function applyRing(el, items) {
  if (!el) return;
  var old = el.querySelectorAll('svg.story-ring-svg');
  for (var i = 0; i < old.length; i++) old[i].remove();
  el.insertBefore(storyRingSvgEl(items), el.firstChild);
}

