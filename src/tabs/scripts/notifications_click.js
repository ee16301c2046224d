document.querySelector('[data-cy="sidebar-notifications-button"]')?.click();
