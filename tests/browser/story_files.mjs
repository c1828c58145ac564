// story_files: what the story tests make in the page: photo and video files, and a record of the
// back-end calls.
// makeFiles builds files in the page: JPEG photos of the given sizes (a colour each) and, when
// asked, a short WebM video recorded from a canvas. They land in window.__files.
export async function makeFiles(page, photos, withVideo = false) {
  await page.evaluate(async ([sizes, video]) => {
    const colours = ['#c33', '#3c3', '#33c', '#cc3', '#3cc'];
    const files = [];
    for (let i = 0; i < sizes.length; i++) {
      const [w, h] = sizes[i];
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const ctx = c.getContext('2d');
      ctx.fillStyle = colours[i % colours.length];
      ctx.fillRect(0, 0, w, h);
      const blob = await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.8));
      files.push(new File([blob], `p${i}.jpg`, { type: 'image/jpeg' }));
    }
    if (video) {
      const c = document.createElement('canvas');
      c.width = 320;
      c.height = 240;
      const ctx = c.getContext('2d');
      const stream = c.captureStream(25);
      const rec = new MediaRecorder(stream, { mimeType: 'video/webm' });
      const parts = [];
      rec.ondataavailable = (e) => parts.push(e.data);
      let n = 0;
      const timer = setInterval(() => { ctx.fillStyle = n++ % 2 ? '#222' : '#888'; ctx.fillRect(0, 0, 320, 240); }, 40);
      rec.start();
      await new Promise((r) => setTimeout(r, 2500));
      await new Promise((r) => { rec.onstop = r; rec.stop(); });
      clearInterval(timer);
      files.push(new File(parts, 'v.webm', { type: 'video/webm' }));
    }
    window.__files = files;
  }, [photos, withVideo]);
}

// recordCalls wraps the page's command calls so that a test can see what went out.
export async function recordCalls(page) {
  await page.evaluate(() => {
    window.__calls = [];
    const wrap = (name) => {
      const real = window[name];
      window[name] = function (cmd, args) { window.__calls.push({ cmd, args }); return real(cmd, args); };
    };
    wrap('__invoke');
    wrap('__quiet');
    window.__toasts = [];
    const el = document.getElementById('toast');
    new MutationObserver(() => window.__toasts.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
}
