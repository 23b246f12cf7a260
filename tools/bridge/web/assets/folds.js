// What this browser has folded away: groups and device cards, each remembered by its own key in
// the browser's storage. Folding is how one screen shows the panel (a wall tablet keeps the
// garden open, a phone folds the workshop), so it is kept per browser and not shared.

function read(key) {
  try {
    return new Set(JSON.parse(window.localStorage.getItem(key) || '[]'));
  } catch {
    return new Set();
  }
}

// A set of folded names kept under `key`: has(name), set(name, folded), and a key that changes
// whenever the set does (for a view that draws anew only then).
export function foldedSet(key) {
  const folded = read(key);
  return {
    has: (name) => folded.has(name),
    set(name, fold) {
      if (fold) folded.add(name);
      else folded.delete(name);
      try {
        window.localStorage.setItem(key, JSON.stringify([...folded]));
      } catch {
        // kept for this visit only
      }
    },
    list: () => [...folded],
  };
}
