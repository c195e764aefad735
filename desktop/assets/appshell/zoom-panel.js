// The zoom panel: shows the active tab's page zoom between a zoom-out and a zoom-in button, and
// asks the native side to hide the panel once the user has left it alone for a while. The panel
// sits over the page; left showing, it would hide the page's corner and take its clicks.
(function () {
  var HIDE_DELAY = 10000;
  var fw = window.__FW__;
  var controls = document.getElementById('pageZoomControls');
  var zoomOut = document.getElementById('pageZoomOut');
  var reset = document.getElementById('pageZoomReset');
  var zoomIn = document.getElementById('pageZoomIn');
  if (!fw || typeof fw.invoke !== 'function' || !fw.event || typeof fw.event.listen !== 'function') return;
  if (!controls || !zoomOut || !reset || !zoomIn) return;

  var hideTimer = null;
  var pointerInside = false;

  function call(command, args) {
    try {
      var pending = fw.invoke(command, args || {});
      if (pending && typeof pending.then === 'function') pending.then(null, function () {});
    } catch (e) {}
  }

  function update(factor) {
    if (typeof factor !== 'number' || !isFinite(factor)) factor = 1;
    var percent = Math.round(factor * 100);
    reset.textContent = percent + '%';
    reset.disabled = percent === 100;
    zoomOut.disabled = percent <= 20;
    zoomIn.disabled = percent >= 1000;
  }

  function cancelHide() {
    if (hideTimer !== null) clearTimeout(hideTimer);
    hideTimer = null;
  }

  function scheduleHide() {
    cancelHide();
    if (pointerInside) return;
    hideTimer = setTimeout(function () {
      hideTimer = null;
      call('hide_page_zoom_panel');
    }, HIDE_DELAY);
  }

  function factorOf(event) {
    var payload = event && event.payload;
    return payload ? payload.pageZoom : undefined;
  }

  zoomOut.addEventListener('click', function () { call('change_page_zoom', { direction: -1 }); });
  zoomIn.addEventListener('click', function () { call('change_page_zoom', { direction: 1 }); });
  reset.addEventListener('click', function () { call('reset_active_page_zoom'); });
  controls.addEventListener('mouseenter', function () {
    pointerInside = true;
    cancelHide();
  });
  controls.addEventListener('mouseleave', function () {
    pointerInside = false;
    scheduleHide();
  });

  fw.event.listen('page-zoom-changed', function (event) {
    update(factorOf(event));
    scheduleHide();
  });
  fw.event.listen('tabs-changed', function (event) { update(factorOf(event)); });
})();
