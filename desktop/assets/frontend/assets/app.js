// Stand-in front end: shows the application version when it runs inside the desktop program.
(function () {
  var fw = window.__FW__;
  if (!fw) return;
  fw.invoke('plugin:app|version').then(function (v) {
    document.getElementById('version').textContent = 'Version ' + v;
  }, function () {});
})();
