// Applies the stored interface zoom before the first paint (classic script in the page head).
(function () {
  var steps = ['80%', '90%', '110%', '125%', '150%'];
  try {
    var z = localStorage.getItem('lorvex.ui.zoom');
    if (z && steps.indexOf(z) >= 0) document.documentElement.style.zoom = z;
  } catch (e) { /* storage off */ }
})();
