# The web panel's files, served by quessa-bridge from its own binary (no CDN, no build step that
# needs the network). Paths are relative to this folder; each is served at "/" + its path, and
# index.html also at "/".
set(QUESSA_WEB_ASSETS
  index.html
  style.css
  icon.svg
  favicon.ico
  icon-192.png
  icon-512.png
  apple-touch-icon.png
  manifest.webmanifest
  app.js
  api.js
  audit.js
  cards.js
  folds.js
  found.js
  commands.js
  dialog.js
  i18n.js
  live.js
  session.js
  store.js
  schedules.js
  automation.js
  dom.js
  since.js
  groups.js
  settings.js
  history.js
  users.js
)
