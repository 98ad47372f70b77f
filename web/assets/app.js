// First screen: the product name and this kiosk's identity.
'use strict';

function describeError(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return JSON.stringify(error);
}

async function showDeviceId() {
  const line = document.getElementById('device-id');
  try {
    line.textContent = await window.invoke('get_device_id', {});
    document.body.dataset.device = 'ready';
  } catch (error) {
    line.textContent = describeError(error);
    line.classList.add('error');
    document.body.dataset.device = 'error';
  }
}

showDeviceId();
