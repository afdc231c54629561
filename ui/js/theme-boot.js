// Applies the stored theme before the first paint (classic script in the page head).
(function () {
  var pref = 'auto';
  try { pref = localStorage.getItem('lorvex.ui.theme') || 'auto'; } catch (e) { /* storage off */ }
  if (pref !== 'light' && pref !== 'dark' && pref !== 'auto') pref = 'auto';
  var dark = pref === 'dark' ||
    (pref === 'auto' && window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  document.documentElement.setAttribute('data-theme-preference', pref);
  // The first frame the webview draws, measured from navigation start (read by the program's log).
  if (window.requestAnimationFrame) {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () { window.__lorvexFirstFrame = Math.round(performance.now()); });
    });
  }
})();
