// Placeholder zoom panel: shows the page zoom that the native side reports.
(function () {
  var label = document.getElementById('zoom');
  if (window.__FW__) {
    window.__FW__.event.listen('page-zoom-changed', function (e) {
      label.textContent = Math.round(((e.payload && e.payload.pageZoom) || 1) * 100) + '%';
    });
  }
})();
