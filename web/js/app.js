// The main window's application: mounts the Vue app into #app.
