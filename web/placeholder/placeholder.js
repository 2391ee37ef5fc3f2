// Shows whether the page reaches the application through the window shell's bridge.
const line = document.getElementById('bridge');
const internals = window.__PV_INTERNALS__;
if (internals === undefined) {
  line.textContent = 'Not running inside the application window.';
} else {
  internals
    .invoke('plugin:app|version')
    .then((version) => `Connected to the application, version ${version}.`)
    .catch(() => internals.invoke('auth_state').then(() => 'Connected to the application.'))
    .then((text) => (line.textContent = text))
    .catch((e) => (line.textContent = `The application did not answer: ${e}`));
}
