// Each line uses something newer than Chromium 102; the checker must name every one.
var sorted = [3, 1, 2].toSorted();
var both = new Set([1]).union(new Set([2]));
var groups = Object.groupBy([1, 2], function (n) { return n % 2; });
