// Emoji data: groups, the emoji of each group and their render sequences. The full set arrives
// with the picker; until then the page runs with an empty set.
var ORVANTA_EMOJI = { groups: [], emoji: [], render: [] };
