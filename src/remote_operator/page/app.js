// The operator page: log in, pick a photo of the active event and a printer, queue prints
// and watch the queue. Everything lives here: the page carries no inline code.

const ACCOUNT_LOGIN_REQUIRED = 'Pictova login required';
const POLL_MS = 2000;

const $ = (id) => document.getElementById(id);

const view = {
  connection: $('connection'),
  loginPanel: $('login-panel'),
  loginForm: $('login-form'),
  password: $('password'),
  loginStatus: $('login-status'),
  workspace: $('workspace'),
  eventName: $('event-name'),
  refresh: $('refresh'),
  galleryStatus: $('gallery-status'),
  grid: $('photo-grid'),
  selected: $('selected-photo'),
  printForm: $('print-form'),
  printer: $('printer'),
  copies: $('copies'),
  print: $('print'),
  printStatus: $('print-status'),
  jobs: $('job-list'),
};

let selectedPhoto = null;
let pollTimer = null;

class ApiError extends Error {}

async function api(path, { method = 'GET', body } = {}) {
  const options = { method, credentials: 'same-origin', cache: 'no-store', headers: {} };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const response = await fetch('/operator/api/' + path, options);
  if (!response.ok) {
    const text = (await response.text()).slice(0, 120);
    const isLogin = path === 'session' && method === 'POST';
    if (response.status === 401 && text !== ACCOUNT_LOGIN_REQUIRED && !isLogin) {
      showLogin();
      throw new ApiError('Login required (ERR-AUTH-001)');
    }
    throw new ApiError(text || 'HTTP ' + response.status);
  }
  if (response.status === 204) return undefined;
  return response.json();
}

function stopPolling() {
  if (pollTimer !== null) {
    clearInterval(pollTimer);
    pollTimer = null;
  }
}

function showLogin() {
  view.loginPanel.hidden = false;
  view.workspace.hidden = true;
  view.connection.textContent = 'Disconnected';
  stopPolling();
}

function connected() {
  view.loginPanel.hidden = true;
  view.workspace.hidden = false;
  view.connection.textContent = 'Connected';
  Promise.all([loadGallery(), loadPrinters(), loadJobs()]).catch((error) => {
    view.galleryStatus.textContent = error.message + ' (ERR-PRINT-001)';
  });
  stopPolling();
  pollTimer = setInterval(() => {
    loadJobs().catch((error) => {
      view.printStatus.textContent = error.message;
    });
  }, POLL_MS);
}

function updatePrintButton() {
  view.print.disabled = selectedPhoto === null;
}

function selectPhoto(photo, tile) {
  for (const other of view.grid.querySelectorAll('.photo-tile.selected')) other.classList.remove('selected');
  tile.classList.add('selected');
  selectedPhoto = photo;
  view.selected.textContent = photo.filename;
  updatePrintButton();
}

async function loadGallery() {
  const gallery = await api('gallery');
  view.eventName.textContent = gallery.eventName;
  selectedPhoto = null;
  view.selected.textContent = 'Choose a photo above.';
  updatePrintButton();
  const tiles = gallery.photos.map((photo) => {
    const tile = document.createElement('button');
    tile.type = 'button';
    tile.className = 'photo-tile';
    const image = document.createElement('img');
    image.loading = 'lazy';
    image.alt = photo.filename;
    image.src = '/operator/api/photos/' + encodeURIComponent(photo.mediaId);
    const name = document.createElement('span');
    name.textContent = photo.filename;
    tile.append(image, name);
    tile.addEventListener('click', () => selectPhoto(photo, tile));
    return tile;
  });
  view.grid.replaceChildren(...tiles);
  view.galleryStatus.textContent = gallery.photos.length
    ? gallery.photos.length + ' printable photos'
    : 'No JPEG or PNG photos in the active event.';
}

async function loadPrinters() {
  const printers = await api('printers');
  const options = printers.map((printer) => {
    const option = document.createElement('option');
    option.value = printer.name;
    option.textContent = printer.isDefault ? printer.name + ' (Default)' : printer.name;
    return option;
  });
  view.printer.replaceChildren(...options);
  if (!printers.length) view.printStatus.textContent = 'No Windows printers found on this device.';
}

async function loadJobs() {
  const jobs = await api('jobs');
  if (!jobs.length) {
    const empty = document.createElement('li');
    empty.className = 'job-empty';
    empty.textContent = 'No jobs this session.';
    view.jobs.replaceChildren(empty);
    return;
  }
  view.jobs.replaceChildren(...jobs.map((job) => {
    const row = document.createElement('li');
    row.className = 'job';
    const about = document.createElement('div');
    const name = document.createElement('div');
    name.className = 'job-name';
    name.textContent = job.filename;
    const detail = document.createElement('div');
    detail.className = 'job-detail';
    detail.textContent = job.printerName + ' · ' + job.copies + ' copies';
    about.append(name, detail);
    const state = document.createElement('div');
    state.className = 'job-state ' + job.state;
    state.textContent = job.state + ' · ' + job.message;
    row.append(about, state);
    return row;
  }));
}

view.loginForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  view.loginStatus.textContent = '';
  try {
    await api('session', { method: 'POST', body: { password: view.password.value } });
    view.password.value = '';
    connected();
  } catch (error) {
    view.loginStatus.textContent = error.message + ' (ERR-AUTH-001)';
  }
});

view.printForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (selectedPhoto === null) return;
  view.print.disabled = true;
  view.printStatus.textContent = 'Adding to queue…';
  try {
    await api('jobs', {
      method: 'POST',
      body: { photoId: selectedPhoto.mediaId, printerName: view.printer.value, copies: Number(view.copies.value) },
    });
    view.printStatus.textContent = 'Print queued.';
    loadJobs().catch((error) => {
      view.printStatus.textContent = error.message;
    });
  } catch (error) {
    view.printStatus.textContent = 'Print unavailable (ERR-PRINT-001): ' + error.message;
  } finally {
    updatePrintButton();
  }
});

view.refresh.addEventListener('click', () => {
  Promise.all([loadGallery(), loadPrinters()]).catch((error) => {
    view.galleryStatus.textContent = error.message;
  });
});

api('session').then(connected, showLogin);
