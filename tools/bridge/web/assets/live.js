// The service's pushes over the WebSocket at api/ws: a snapshot of every device first, then one
// message per device that changed. A dropped connection is opened again after a delay that
// doubles up to a limit, and at once when the page comes back into view.

const FIRST_DELAY_MS = 500;
const LONGEST_DELAY_MS = 15000;

function socketUrl() {
  const url = new URL('api/ws', document.baseURI);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  return url.href;
}

// handlers: onSnapshot(devices, layout), onDevice(device), onLayout(layout), onState({state: 'connecting'|'live'|'down',
// retryInMs}). Returns {close()}, which ends the connection for good (the session ended).
export function connectLive({ onSnapshot, onDevice, onLayout, onState }) {
  let socket = null;
  let delay = FIRST_DELAY_MS;
  let retryTimer = null;
  let closed = false;

  function open() {
    clearTimeout(retryTimer);
    retryTimer = null;
    onState({ state: 'connecting' });
    socket = new WebSocket(socketUrl());
    socket.addEventListener('message', (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return; // not ours to guess at
      }
      if (message && message.event === 'snapshot' && Array.isArray(message.devices)) {
        // Only a snapshot proves the service serves us, so only it ends the backoff.
        delay = FIRST_DELAY_MS;
        onSnapshot(message.devices, message.layout);
        onState({ state: 'live' });
      } else if (message && message.event === 'device' && message.device && typeof message.device === 'object') {
        onDevice(message.device);
      } else if (message && message.event === 'layout' && message.layout && typeof message.layout === 'object') {
        onLayout?.(message.layout);
      }
    });
    socket.addEventListener('close', () => {
      socket = null;
      if (closed) return;
      const wait = Math.round(delay * (0.9 + Math.random() * 0.2)); // pages that lost one service spread out
      onState({ state: 'down', retryInMs: wait });
      retryTimer = setTimeout(open, wait);
      delay = Math.min(delay * 2, LONGEST_DELAY_MS);
    });
  }

  // A phone that wakes up or a laptop back on its network wants the state now, not after the delay.
  const retryNow = () => {
    if (!closed && !socket && retryTimer !== null && document.visibilityState === 'visible') open();
  };
  document.addEventListener('visibilitychange', retryNow);
  window.addEventListener('online', retryNow);

  open();
  return {
    close() {
      closed = true;
      clearTimeout(retryTimer);
      retryTimer = null;
      document.removeEventListener('visibilitychange', retryNow);
      window.removeEventListener('online', retryNow);
      if (socket) socket.close();
      socket = null;
    },
  };
}
