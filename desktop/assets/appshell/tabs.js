// Placeholder tab strip: shows the tabs that the native side reports.
(function () {
  var strip = document.getElementById('tabs');
  function render(payload) {
    strip.textContent = '';
    ((payload && payload.tabs) || []).forEach(function (tab) {
      var el = document.createElement('div');
      el.className = 'tab' + (tab.id === payload.activeTabId ? ' active' : '');
      el.textContent = tab.title || tab.url || '';
      strip.appendChild(el);
    });
  }
  if (window.__FW__) window.__FW__.event.listen('tabs-changed', function (e) { render(e.payload); });
})();
